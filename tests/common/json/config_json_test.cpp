// The "config" object: writing it in its fixed order and format, and reading it over a base.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json.h"

using namespace ostrel;

namespace {

MasteringConfig readText(const std::string& text, const MasteringConfig& base = firstPresetConfig()) {
    // A function that returns a value cannot use ASSERT_TRUE, so after a parse error the test is
    // marked as failed but goes on with whatever v holds.
    JsonValue v;
    EXPECT_TRUE(parseJson(text, v)) << text;
    return readConfigJson(v, base);
}

// The single band that a one-element "eq" array produces.
EqBand readOneBand(const std::string& element) {
    // The result has passed through normalisation as well, so the band shows the combined effect
    // of reading and clamping, not the raw member.
    const MasteringConfig c = readText("{\"eq\":[" + element + "]}");
    EXPECT_EQ(c.bandCount, 1u) << element;
    return c.bands[0];
}

}  // namespace

TEST(WriteConfigJson, ExactTextOfTheDefaults) {
    MasteringConfig c = defaultConfig();
    c.bandCount = 1;
    // Adjacent literals join into one line without any whitespace. Floats carry four decimals,
    // while type, slope and mode are plain integers. The comparison is exact, so reordering a
    // member or changing a digit count fails.
    const std::string expected =
        R"({"eqEnabled":true,"eq":[{"type":2,"frequency":1000.0000,"gainDb":0.0000,"q":0.7070,"slope":12,"enabled":true}],)"
        R"("compressor":{"enabled":true,"thresholdDb":-24.4000,"ratio":1.7000,"kneeDb":24.0000,"attackSec":0.0320,)"
        R"("releaseSec":0.2100,"makeupGainDb":0.8800,"parallelMixPct":92.0000},)"
        R"("color":{"enabled":true,"mode":3,"driveDb":3.1200,"bodyFreq":166.0000,"bodyPct":12.8000,)"
        R"("smartBassPct":55.0000,"warmthFreq":500.0000,"warmthPct":12.8000,"harmonicsFreq":2180.0000,)"
        R"("harmonicsPct":34.0000,"airFreq":12650.0000,"airPct":48.8000,"aiHighRepairPct":46.0000,)"
        R"("velvetTreblePct":66.0000,"godParticlesPct":92.0000,"vocalTicklePct":67.0000,"vocalPresencePct":55.0000,)"
        R"("midProjectionPct":65.0000,"stereoMidPct":70.0000,"mixPct":30.5000},)"
        R"("width":{"enabled":true,"monoBass":true,"mixPct":73.0000,"widthPct":153.0000,"lowWidthPct":100.0000,)"
        R"("lowMidWidthPct":101.0000,"midWidthPct":128.0000,"highWidthPct":200.0000,"sourceProtectPct":56.0000,)"
        R"("monoBassFreq":150.0000,"sideToneDb":4.2800},)"
        R"("output":{"inputGainDb":0.0000,"outputGainDb":-0.5500,"limiterCeilingDb":-1.0500,"limiterDriveDb":0.7600,)"
        R"("limiterEnabled":true,"punchProtect":true,"bypass":false}})";
    EXPECT_EQ(writeConfigJson(c), expected);
}

TEST(WriteConfigJson, BandCountAndRawValues) {
    MasteringConfig c = defaultConfig();
    c.bandCount = 20;  // claimed beyond the array: 16 elements
    c.bands[3].type = EqBandType::HighCut;
    c.bands[3].slope = 48;
    c.bands[3].enabled = false;
    JsonValue v;
    ASSERT_TRUE(parseJson(writeConfigJson(c), v));
    // The size is asserted before element 3 is used, since indexing a shorter list would be
    // undefined.
    ASSERT_EQ(v.member("eq")->items().size(), 16u);
    const JsonValue& b3 = v.member("eq")->items()[3];
    EXPECT_EQ(b3.member("type")->asNumber(0), 5);
    EXPECT_EQ(b3.member("slope")->asNumber(0), 48);
    EXPECT_FALSE(b3.member("enabled")->asBool(true));

    c.bandCount = 0;
    // With no bands the array is still written, empty, and the comma shows that the groups after
    // it follow as usual.
    EXPECT_NE(writeConfigJson(c).find("\"eq\":[],"), std::string::npos);

    // Written as they are: no normalisation in the writer.
    c.color.airPct = 48.8f;
    c.bands[0].slope = 7;
    c.bandCount = 1;
    // Normalising would have turned airPct 48.8 into 48, so finding 48.8000 shows that the writer
    // left the value alone.
    const std::string text = writeConfigJson(c);
    EXPECT_NE(text.find("\"airPct\":48.8000"), std::string::npos);
    EXPECT_NE(text.find("\"slope\":7"), std::string::npos);
}

TEST(ReadConfigJson, BandRules) {
    // One element of "eq" and the band expected from it after reading and normalising. Members
    // that are absent or of the wrong kind come out as type 2, 1000 Hz, 0 dB, slope 12 and
    // enabled, whatever the base's own band holds.
    struct Case {
        const char* element;
        int type;
        float frequency;
        float gainDb;
        std::uint8_t slope;
        bool enabled;
    };
    // Numbers for type are cut towards zero and limited to 0 to 5: 3.99 gives 3, -0.9 gives 0 and
    // 9.7 gives 5. A slope is limited to a byte before it is checked, so a large number cannot
    // wrap round into a valid slope.
    const Case cases[] = {
        {"{}", 2, 1000, 0, 12, true},
        {"7", 2, 1000, 0, 12, true},  // not an object: pure defaults
        {R"({"type":9.7})", 5, 1000, 0, 12, true},
        {R"({"type":-1})", 0, 1000, 0, 12, true},
        {R"({"type":-0.9})", 0, 1000, 0, 12, true},
        {R"({"type":"4"})", 2, 1000, 0, 12, true},
        {R"({"type":3.99,"gainDb":5})", 3, 1000, 5, 12, true},
        {R"({"type":1e300,"gainDb":5})", 5, 1000, 0, 12, true},  // clamped, then a cut type: no gain
        {R"({"type":-1e300})", 0, 1000, 0, 12, true},
        {R"({"slope":24.9})", 2, 1000, 0, 24, true},
        {R"({"slope":36})", 2, 1000, 0, 36, true},
        {R"({"slope":280})", 2, 1000, 0, 12, true},    // 255, then not a valid slope: 12 (not 280 mod 256 = 24)
        {R"({"slope":304})", 2, 1000, 0, 12, true},    // not 304 mod 256 = 48
        {R"({"slope":-208})", 2, 1000, 0, 12, true},   // not -208 mod 256 = 48
        {R"({"slope":1e30})", 2, 1000, 0, 12, true},
        {R"({"slope":"48"})", 2, 1000, 0, 12, true},
        {R"({"frequency":1e39})", 2, 20000, 0, 12, true},   // beyond float: the largest float, then clamped to 20 kHz
        {R"({"frequency":-1e39})", 2, 20, 0, 12, true},
        {R"({"gainDb":1e300})", 2, 1000, 24, 12, true},
        {R"({"frequency":"x","gainDb":null})", 2, 1000, 0, 12, true},
        {R"({"frequency":5})", 2, 20, 0, 12, true},
        {R"({"enabled":false})", 2, 1000, 0, 12, false},
        {R"({"enabled":0})", 2, 1000, 0, 12, true},
    };
    for (const Case& c : cases) {
        const EqBand b = readOneBand(c.element);
        EXPECT_EQ(static_cast<int>(b.type), c.type) << c.element;
        EXPECT_EQ(b.frequency, c.frequency) << c.element;
        EXPECT_EQ(b.gainDb, c.gainDb) << c.element;
        EXPECT_EQ(b.slope, c.slope) << c.element;
        EXPECT_EQ(b.enabled, c.enabled) << c.element;
    }
    // 24 is the upper limit of q; a value within the range passes unchanged.
    EXPECT_EQ(readOneBand(R"({"q":100})").q, 24.0f);
    EXPECT_EQ(readOneBand(R"({"q":0.5})").q, 0.5f);
}

TEST(ReadConfigJson, EqArrayReplacesCountAndSortsBands) {
    MasteringConfig base = firstPresetConfig();
    // The cases below rely on the base having more bands than the three-element array and fewer
    // than the limit of 16.
    ASSERT_EQ(base.bandCount, 8u);
    EXPECT_EQ(readText(R"({"eq":[]})", base).bandCount, 0u);

    // Three bands rebuilt from the array (sorted by normalisation); the others keep base's values.
    const MasteringConfig c = readText(R"({"eq":[{"frequency":5000},{"frequency":100,"gainDb":1},{"frequency":100,"gainDb":2}]})", base);
    ASSERT_EQ(c.bandCount, 3u);
    // The two bands at 100 Hz tie, and their gains 1 and 2 show that ties keep the order of the
    // array.
    EXPECT_EQ(c.bands[0].frequency, 100);
    EXPECT_EQ(c.bands[0].gainDb, 1);
    EXPECT_EQ(c.bands[1].gainDb, 2);
    EXPECT_EQ(c.bands[2].frequency, 5000);
    // Sorting moves only the counted bands. Slots 3 to 7 were in use in the base and keep their
    // values, although the new count of 3 leaves them out.
    for (std::size_t i = 3; i < kMaxEqBands; ++i) EXPECT_EQ(c.bands[i], base.bands[i]) << i;

    // Twenty elements at 100 to 119 Hz, already ascending, so sorting cannot hide which were
    // dropped: the first 16 stay and the last of them is 100 + 15 = 115.
    std::string many = R"({"eq":[)";
    for (int i = 0; i < 20; ++i) many += (i ? "," : "") + std::string(R"({"frequency":)") + std::to_string(100 + i) + "}";
    many += "]}";
    const MasteringConfig m = readText(many, base);
    EXPECT_EQ(m.bandCount, 16u);
    EXPECT_EQ(m.bands[15].frequency, 115);

    // "eq" absent or not an array: base's bands stay.
    for (const char* text : {R"({"eqEnabled":false})", R"({"eq":{"frequency":5}})", R"({"eq":null})"}) {
        const MasteringConfig k = readText(text, base);
        EXPECT_EQ(k.bandCount, base.bandCount) << text;
        EXPECT_EQ(k.bands, base.bands) << text;
    }
    EXPECT_FALSE(readText(R"({"eqEnabled":false})", base).eqEnabled);
    // A string is not a boolean, so the base's true stays.
    EXPECT_TRUE(readText(R"({"eqEnabled":"no"})", base).eqEnabled);
}

TEST(ReadConfigJson, GroupsMergeOverTheBase) {
    const MasteringConfig base = firstPresetConfig();

    // Only the members present change; a member of the wrong kind keeps the base value.
    MasteringConfig c = readText(R"({"compressor":{"ratio":"4","thresholdDb":-30,"enabled":false}})", base);
    EXPECT_EQ(c.compressor.ratio, base.compressor.ratio);
    EXPECT_EQ(c.compressor.thresholdDb, -30.0f);
    EXPECT_FALSE(c.compressor.enabled);
    // Putting the base's group back and comparing the whole configuration proves that nothing
    // outside the group changed. This works only because the preset is already normalised;
    // otherwise reading alone would alter it.
    c.compressor = base.compressor;
    EXPECT_EQ(c, base);

    c = readText(R"({"output":{"outputGainDb":-3.5}})", base);
    EXPECT_EQ(c.output.outputGainDb, -3.5f);
    c.output.outputGainDb = base.output.outputGainDb;
    EXPECT_EQ(c, base);

    // A group that is not an object changes nothing.
    EXPECT_EQ(readText(R"({"width":[1,2],"color":"warm","output":null,"compressor":7})", base), base);

    // Values are normalised: out of range and beyond the float range.
    c = readText(R"({"width":{"widthPct":1e300,"monoBass":false},"output":{"limiterCeilingDb":3,"inputGainDb":-1e300}})", base);
    // The limits reached are 200 for the width, 0 dB for the ceiling and -24 dB for the input
    // gain. Values too large for a float end at the same limits.
    EXPECT_EQ(c.width.widthPct, 200.0f);
    EXPECT_FALSE(c.width.monoBass);
    EXPECT_EQ(c.output.limiterCeilingDb, 0.0f);
    EXPECT_EQ(c.output.inputGainDb, -24.0f);

    // Each group's own "mixPct".
    c = readText(R"({"color":{"mixPct":10},"width":{"mixPct":20}})", base);
    // Both groups have a member of this name, so a lookup that ignored the group would give them
    // the same value.
    EXPECT_EQ(c.color.mixPct, 10.0f);
    EXPECT_EQ(c.width.mixPct, 20.0f);
}

TEST(ReadConfigJson, ColourMode) {
    struct Case {
        const char* mode;
        int expected;
    };
    // A mode that is present but not a number becomes 3, unlike other members, which then keep the
    // base's value. Numbers are cut towards zero and limited to 0 to 3: 2.9 gives 2, -5 gives 0
    // and 7 gives 3.
    const Case cases[] = {{"\"x\"", 3}, {"2.9", 2}, {"0", 0}, {"-5", 0}, {"7", 3}, {"1e300", 3}, {"null", 3}, {"1", 1}};
    MasteringConfig base = firstPresetConfig();
    // The base's mode must differ from the fallback 3, or an absent mode and one of the wrong kind
    // would look the same.
    base.color.mode = 1;
    for (const Case& c : cases) {
        // The mode is spliced in as raw JSON, which is why the string case carries its own quotes.
        const MasteringConfig r = readText(std::string(R"({"color":{"mode":)") + c.mode + "}}", base);
        EXPECT_EQ(r.color.mode, c.expected) << c.mode;
    }
    EXPECT_EQ(readText(R"({"color":{}})", base).color.mode, 1);  // absent: base's mode
}

TEST(ReadConfigJson, NonObjectsYieldTheBaseNormalised) {
    // This base must not be normalised already, or the test could not tell a normalised result
    // from an untouched copy.
    const MasteringConfig base = defaultConfig();  // airPct 48.8: not normalised
    for (const char* text : {"[]", "1", "null", "\"config\""}) {
        const MasteringConfig c = readText(text, base);
        EXPECT_EQ(c, normalizeConfig(base)) << text;
        EXPECT_EQ(c.color.airPct, 48.0f);
    }
    // Values built by code may hold non-finite numbers; they never reach an undefined conversion.
    JsonValue v;
    // JSON text has no way to write NaN or infinity, so these values are built directly instead of
    // parsed.
    JsonValue band;
    band.set("type", JsonValue(std::nan("")));
    band.set("slope", JsonValue(std::numeric_limits<double>::infinity()));
    band.set("frequency", JsonValue(std::nan("")));
    JsonValue eq;
    eq.push(band);
    v.set("eq", eq);
    const MasteringConfig c = readConfigJson(v, base);
    EXPECT_EQ(c.bands[0].type, EqBandType::Bell);
    EXPECT_EQ(c.bands[0].slope, 12);
    // A frequency that is NaN ends at the lower limit of 20, not at the 1000 that an absent
    // frequency gets.
    EXPECT_EQ(c.bands[0].frequency, 20.0f);
}

TEST(LooksLikeConfig, Table) {
    struct Case {
        const char* text;
        bool expected;
    };
    // One known top-level name is enough, whatever the kind of its value, so a match does not mean
    // that the content is usable. Names are case-sensitive ("Output" fails), and an array is not
    // searched for objects inside it.
    const Case cases[] = {
        {R"({"name":"x"})", false}, {R"({"output":null})", true}, {R"({"eq":5})", true},
        {R"({"eqEnabled":1})", true}, {R"({"color":{}})", true}, {R"({"width":[]})", true},
        {R"({"compressor":"?"})", true}, {R"({"Output":{}})", false}, {"{}", false},
        {"[{\"eq\":[]}]", false}, {"\"eq\"", false}, {"null", false},
    };
    for (const Case& c : cases) {
        JsonValue v;
        // Every text must parse, so that a false result comes from the check itself and not from
        // broken JSON.
        ASSERT_TRUE(parseJson(c.text, v)) << c.text;
        EXPECT_EQ(looksLikeConfig(v), c.expected) << c.text;
    }
}
