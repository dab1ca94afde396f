// Parametric-EQ text: each kind of line and what it becomes, the refusals with their line numbers,
// and a file shaped like the published correction curves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config/eq_text.h"

using namespace ostrel;

namespace {

MasteringConfig base() { return normalizeConfig(firstPresetConfig()); }

}  // namespace

TEST(EqText, EachFilterLineBecomesItsBand) {
    struct Case {
        const char* line;
        EqBandType type;
        float frequency, gainDb, q;
        int slope;
    };
    const Case cases[] = {
        {"Filter 1: ON PK Fc 105 Hz Gain -3.2 dB Q 0.70", EqBandType::Bell, 105, -3.2f, 0.70f, 12},
        {"filter 2: on pk fc 1.5 kHz gain +2 db q 1.41", EqBandType::Bell, 1500, 2, 1.41f, 12},
        {"Filter: ON PK Fc 250Hz Gain 1.5dB Q 2", EqBandType::Bell, 250, 1.5f, 2, 12},
        {"Filter 3: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.71", EqBandType::LowShelf, 105, 6.6f, 0.71f, 12},
        {"Filter 4: ON LS Fc 80 Hz Gain 4 dB", EqBandType::LowShelf, 80, 4, 0.7071f, 12},
        {"Filter 5: ON HSC Fc 10000 Hz Gain -3.1 dB Q 0.70", EqBandType::HighShelf, 10000, -3.1f, 0.70f, 12},
        {"Filter 6: ON HS 12 dB Fc 8000 Hz Gain 0 dB", EqBandType::HighShelf, 8000, 0, 0.7071f, 12},
        {"Filter 7: ON LS 6dB Fc 100 Hz Gain 0 dB", EqBandType::LowShelf, 100, 0, 0.5f, 12},
        {"Filter 8: ON LP Fc 16000 Hz", EqBandType::HighCut, 16000, 0, 0.7071f, 12},
        {"Filter 9: ON LPQ Fc 15000 Hz Q 0.9", EqBandType::HighCut, 15000, 0, 0.9f, 12},
        {"Filter 10: ON HP 24 dB Fc 25 Hz", EqBandType::LowCut, 25, 0, 0.7071f, 24},
        {"Filter 11: ON HPQ Fc 30 Hz Q 0.5", EqBandType::LowCut, 30, 0, 0.5f, 12},
    };
    for (const Case& c : cases) {
        MasteringConfig out;
        std::string error;
        ASSERT_TRUE(applyEqText(std::string("Preamp: -6.2 dB\n") + c.line + "\n", base(), out, error)) << c.line << ": " << error;
        ASSERT_EQ(out.bandCount, 1u) << c.line;
        const EqBand& b = out.bands[0];
        EXPECT_EQ(b.type, c.type) << c.line;
        EXPECT_FLOAT_EQ(b.frequency, c.frequency) << c.line;
        EXPECT_FLOAT_EQ(b.gainDb, c.gainDb) << c.line;
        EXPECT_NEAR(b.q, c.q, 1e-4) << c.line;
        EXPECT_EQ(b.slope, c.slope) << c.line;
        EXPECT_TRUE(b.enabled);
        EXPECT_TRUE(out.eqEnabled);
        EXPECT_FLOAT_EQ(out.output.inputGainDb, -6.2f);
    }
}

TEST(EqText, BadLinesAreRefusedWithTheirNumberAndChangeNothing) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string ok = "Preamp: -3 dB\n# comment\n\nFilter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n";
    const Case cases[] = {
        {ok + "Filter 2: ON BP Fc 100 Hz Gain 1 dB Q 1\n", "line 5: unknown filter type \"BP\""},
        {ok + "Filter 2: ON PK Fc 100 Hz Gain 1 dB\n", "line 5: a PK filter needs a Q"},
        {ok + "Filter 2: ON PK Gain 1 dB Q 1\n", "line 5: the filter has no Fc"},
        {ok + "Filter 2: ON LSC Fc 100 Hz Q 1\n", "line 5: the filter has no Gain"},
        {ok + "Filter 2: ON PK Fc 1,5 Hz Gain 1 dB Q 1\n", "line 5: Fc must be a number, not \"1,5\""},
        {ok + "Filter 2: ON PK Fc 30000 Hz Gain 1 dB Q 1\n", "line 5: Fc 30000 Hz is outside 20 to 20000 Hz"},
        {ok + "Filter 2: ON PK Fc 100 Hz Gain 30 dB Q 1\n", "line 5: Gain 30 dB is outside -24 to 24 dB"},
        {ok + "Filter 2: ON PK Fc 100 Hz Gain 1 dB Q 0.01\n", "line 5: Q 0.01 is outside 0.1 to 24"},
        {ok + "Filter 2: ON PK Fc 100 Hz Gain 1 dB Q 1 BW 2\n", "line 5: unknown word \"BW\""},
        {ok + "Filter 2: MAYBE PK Fc 100 Hz\n", "line 5: the filter must be ON or OFF"},
        {ok + "Filter 2: ON HP 6 dB Fc 20 Hz\n", "line 5: the slope of a cut must be 12, 24, 36 or 48 dB"},
        {ok + "Filter 2: ON HS 18 dB Fc 20 Hz Gain 1 dB\n", "line 5: the slope of a shelf"},
        {ok + "Filter 2 ON PK Fc 100 Hz Gain 1 dB Q 1\n", "line 5: a filter line needs a colon"},
        {ok + "Preamp: -1 dB\n", "line 5: a second Preamp line"},
        {"Preamp: -30 dB\n", "line 1: the preamp -30 dB is outside -24 to 18 dB"},
        {"Preamp: loud\n", "line 1: the preamp must be a number"},
        {ok + "Gain: 3 dB\n", "line 5: not a Preamp or Filter line: \"Gain: 3 dB\""},
        {"# only a comment\n\n", "no Preamp or Filter line"},
    };
    const MasteringConfig before = base();
    for (const Case& c : cases) {
        MasteringConfig out = before;
        std::string error;
        EXPECT_FALSE(applyEqText(c.text, before, out, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  got: " << error;
        EXPECT_EQ(out, before) << c.text;
    }
    // Seventeen filters that are on do not fit; switched-off ones do not count.
    std::string many = "Preamp: -1 dB\n";
    for (int i = 1; i <= 17; ++i) many += "Filter " + std::to_string(i) + ": ON PK Fc " + std::to_string(100 * i) + " Hz Gain 1 dB Q 1\n";
    std::string error;
    MasteringConfig out;
    EXPECT_FALSE(applyEqText(many, base(), out, error));
    EXPECT_NE(error.find("the file holds 17 filters that are on; at most 16 fit"), std::string::npos) << error;
    many.erase(many.rfind("Filter 17"));
    many += "Filter 17: OFF PK Fc 0 Hz Gain 0 dB Q 0\nFilter 18: OFF None\n";
    EXPECT_TRUE(applyEqText(many, base(), out, error)) << error;
    EXPECT_EQ(out.bandCount, 16u);
}

// Shaped like a published headphone correction: a preamp, shelves at the ends, bells between,
// Windows line ends and a byte order mark.
TEST(EqText, APublishedCorrectionCurve) {
    const std::string file =
        "\xEF\xBB\xBF"
        "Preamp: -6.4 dB\r\n"
        "Filter 1: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.70\r\n"
        "Filter 2: ON PK Fc 203 Hz Gain -2.6 dB Q 0.43\r\n"
        "Filter 3: ON PK Fc 1456 Hz Gain 2.3 dB Q 1.72\r\n"
        "Filter 4: ON PK Fc 3185 Hz Gain -3.9 dB Q 3.15\r\n"
        "Filter 5: ON PK Fc 5355 Hz Gain 4.4 dB Q 5.21\r\n"
        "Filter 6: ON PK Fc 20 Hz Gain 0.9 dB Q 0.64\r\n"
        "Filter 7: ON PK Fc 7011 Hz Gain -2.8 dB Q 4.56\r\n"
        "Filter 8: ON PK Fc 8262 Hz Gain 1.5 dB Q 2.49\r\n"
        "Filter 9: ON PK Fc 9940 Hz Gain -1.5 dB Q 3.36\r\n"
        "Filter 10: ON HSC Fc 10000 Hz Gain -3.1 dB Q 0.70\r\n";
    ASSERT_TRUE(looksLikeEqText(file));
    EXPECT_FALSE(looksLikeEqText("{\"eq\": []}"));
    EXPECT_FALSE(looksLikeEqText("Some notes\nPreamp: 1 dB"));
    MasteringConfig before = base();
    before.eqEnabled = false;
    MasteringConfig out;
    std::string error;
    ASSERT_TRUE(applyEqText(file, before, out, error)) << error;
    EXPECT_TRUE(out.eqEnabled);
    EXPECT_FLOAT_EQ(out.output.inputGainDb, -6.4f);
    ASSERT_EQ(out.bandCount, 10u);
    // In frequency order (as every configuration), the 20 Hz bell first.
    EXPECT_FLOAT_EQ(out.bands[0].frequency, 20);
    EXPECT_FLOAT_EQ(out.bands[1].frequency, 105);
    EXPECT_EQ(out.bands[1].type, EqBandType::LowShelf);
    EXPECT_EQ(out.bands[9].type, EqBandType::HighShelf);
    // Everything but the equaliser and the input gain stays as it was.
    MasteringConfig rest = out;
    rest.eqEnabled = before.eqEnabled;
    rest.bandCount = before.bandCount;
    rest.bands = before.bands;
    rest.output.inputGainDb = before.output.inputGainDb;
    EXPECT_EQ(rest, before);
    // Without a Preamp line the input gain becomes 0 dB.
    ASSERT_TRUE(applyEqText("Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1", before, out, error)) << error;
    EXPECT_FLOAT_EQ(out.output.inputGainDb, 0.0f);
}
