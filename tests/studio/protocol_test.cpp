// The page protocol: the texts the studio sends, and what each incoming message changes.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>

#include "common/utf8.h"
#include "tests/studio/studio_fixture.h"

using namespace ostrel;
using ostrel::fixtures::StudioTest;

namespace {

// Drives the studio as its page would: JSON messages go into handleUiMessage, and the answers
// recorded by the fixture's window are compared with exact text or parsed again. Most tests call
// startLive first and then check up to four places that must agree: the state in memory, the
// record in the shared block, the posts to the page and the presets file. Telemetry takes another
// path, from a writer on the shared block through onTelemetryTick to the window's telemetry list.
// Messages within one test act on the same state, so their order matters, and posts are cleared
// where only later answers count. The last test needs no studio and checks the UTF-8 repair on its
// own.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search moves on by one byte, not by the length of the part, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TelemetrySnapshot sampleSnapshot() {
    // The spectrum members are not set here; the telemetry test fills them in for its second
    // message.
    TelemetrySnapshot s;
    s.inputPeakLeft = 0.5f;
    s.inputPeakRight = 0.25f;
    s.outputPeakLeft = 0.75f;
    s.outputPeakRight = 1.0f;
    s.compressorGrDb = -3.5f;
    // -0.0625 needs all four decimals of the message, so a shorter format would show up in the
    // expected text.
    s.limiterGrDb = -0.0625f;
    s.smartHeadroomDb = 2.0f;
    s.smartMakeupDb = 1.5f;
    s.correlation = 0.9f;
    s.sampleRate = 48000;
    s.activeChannels = 2;
    s.clipping = 1;
    s.apoActive = 1;
    return s;
}

// Matches sampleSnapshot value for value, with the flags 1 written as true. It stops right after
// the spectrumValid key so that a test can append either "false}" or "true" and the two arrays; a
// change to the snapshot must be made here as well.
const char* kTelemetryMeters =
    R"({"type":"TELEMETRY","inputPeakLeft":0.5000,"inputPeakRight":0.2500,"outputPeakLeft":0.7500,)"
    R"("outputPeakRight":1.0000,"compressorGrDb":-3.5000,"limiterGrDb":-0.0625,"smartHeadroomDb":2.0000,)"
    R"("smartMakeupDb":1.5000,"correlation":0.9000,"sampleRate":48000,"activeChannels":2,"clipping":true,)"
    R"("apoActive":true,"spectrumValid":)";

}  // namespace

TEST_F(StudioTest, StateSyncWithoutCustomPresets) {
    startLive();
    handleUiMessage(state, R"({"type":"READY"})");
    handleUiMessage(state, R"({"type":"REQUEST_STATE"})");
    ASSERT_EQ(window.posts.size(), 2u);
    EXPECT_EQ(window.posts[0], window.posts[1]);
    const std::string& text = window.posts[0];
    // The head ends inside the name of the first preset, so the comparison fixes the order of the
    // members as well as their values, and that "signature" comes first in the list.
    const std::string head = R"({"type":"STATE_SYNC","activePresetId":"signature","ipcFileBacked":true,)"
                             R"("configuratorPath":"/opt/ostrel/OstrelProConfigurator","config":)" +
                             writeConfigJson(firstPresetConfig()) + R"(,"presets":[{"id":"signature","name":")";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(count(text, R"("custom":false,"config":)"), kBuiltinPresetCount);
    EXPECT_EQ(count(text, R"("custom":true)"), 0u);
    const PresetDefinition& last = builtinPresets().back();
    // Together with the head and the count above, this fixes the end of the list: the last
    // built-in preset closes the message, with nothing after it.
    const std::string tail = std::string(R"({"id":")") + last.id + R"(","name":")" + escapeJsonString(last.name) +
                             R"(","description":")" + escapeJsonString(last.description) +
                             R"(","custom":false,"config":)" + writeConfigJson(last.config) + "}]}";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(StudioTest, StateSyncWithCustomPresets) {
    startLive();
    // In the raw string the backslashes reach the parser as JSON escapes, so the stored name holds
    // a real tab and real quotes, which the answer must escape again.
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"Tab\there \"q\"","config":{"eqEnabled":false}})");
    // The save itself posts to the page; without clearing, posts[0] would not be the answer to
    // READY.
    window.posts.clear();
    handleUiMessage(state, R"({"type":"READY"})");
    ASSERT_EQ(window.posts.size(), 1u);
    // The message gave only eqEnabled; the other settings are expected as in the first built-in
    // preset, then normalised as a whole.
    MasteringConfig stored = firstPresetConfig();
    stored.eqEnabled = false;
    // The leading comma and the closing brackets show that the custom preset comes after the
    // built-in ones and is last. The digits of the id are the fixture's clock value in
    // milliseconds.
    const std::string element = R"(,{"id":"custom-1700000000123","name":"Tab\there \"q\"",)"
                                R"("description":"Custom Ostrel PRO preset","custom":true,"config":)" +
                                writeConfigJson(normalizeConfig(stored)) + "}]}";
    const std::string& text = window.posts[0];
    EXPECT_EQ(text.substr(text.size() - element.size()), element);
    EXPECT_NE(text.find(R"("activePresetId":"custom-1700000000123")"), std::string::npos);
}

TEST_F(StudioTest, TelemetryTextsAndWhenTheyFlow) {
    startLive();
    SharedStateHandle writer;
    ASSERT_TRUE(openSharedState(writer, false, nullptr));
    TelemetrySnapshot s = sampleSnapshot();
    writeTelemetry(writer, s);
    onTelemetryTick(state);
    ASSERT_EQ(window.telemetry.size(), 1u);
    // Without a valid spectrum the message ends here: the two arrays are left out, not sent empty.
    EXPECT_EQ(window.telemetry[0], std::string(kTelemetryMeters) + "false}");

    s.spectrumValid = 1;
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
        // The two arrays get different ramps, so swapped arrays or shifted bands would show: band
        // 0 holds -1.5 and 0, band 1 holds -3 and 0.25. All values are multiples of 0.25, which
        // four decimals print exactly.
        s.spectrumInDb[i] = -1.5f * static_cast<float>(i + 1);
        s.spectrumOutDb[i] = 0.25f * static_cast<float>(i);
    }
    writeTelemetry(writer, s);
    onTelemetryTick(state);
    std::string expected = std::string(kTelemetryMeters) + "true";
    // The loop runs over the addresses of the two arrays, and comparing the address picks the key,
    // input first.
    for (const auto* bins : {&s.spectrumInDb, &s.spectrumOutDb}) {
        expected += bins == &s.spectrumInDb ? ",\"spectrumInDb\":[" : ",\"spectrumOutDb\":[";
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            char number[32];
            // Each number but the first brings its own comma, so the input array starts
            // "-1.5000,-3.0000".
            std::snprintf(number, sizeof number, "%s%.4f", i ? "," : "", static_cast<double>((*bins)[i]));
            expected += number;
        }
        expected += ']';
    }
    expected += '}';
    ASSERT_EQ(window.telemetry.size(), 2u);
    EXPECT_EQ(window.telemetry[1], expected);
    EXPECT_TRUE(telemetryRequested(reader));

    // Closing the window stops the flow and the request; a tick then sends nothing.
    onWindowClose(state);
    EXPECT_FALSE(window.timerRunning);
    EXPECT_FALSE(telemetryRequested(reader));
    onTelemetryTick(state);
    EXPECT_EQ(window.telemetry.size(), 2u);
    closeSharedState(writer);
}

// Any user may write the block, so its values may be anything: a meter or a spectrum bin that is not
// a number reaches the page as null, and every other value of the message as before.
TEST_F(StudioTest, NonFiniteTelemetryWrittenByAnotherProcessIsNull) {
    startLive();
    struct Case {
        const char* value;
        const char* field;  // as the probe names it
    };
    const Case cases[] = {{"nan", "outputPeakLeft"}, {"inf", "outputPeakLeft"}, {"-inf", "outputPeakLeft"},
                          {"nan", "spectrumInDb.5"}, {"inf", "spectrumInDb.5"}, {"-inf", "spectrumInDb.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        // The probe runs as a separate process through the shell; the single quotes keep a path
        // with spaces in one piece. The tested field comes last, after the ordinary values that
        // must survive.
        const std::string command = std::string("'") + OSTREL_BLOCK_PROBE +
                                    "' write-telemetry inputPeakLeft=0.5 limiterGrDb=-1.25 spectrum=1 " + c.field +
                                    "=" + c.value;
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Clearing per case makes index 0 the message of this case.
        window.telemetry.clear();
        onTelemetryTick(state);
        ASSERT_EQ(window.telemetry.size(), 1u);
        JsonValue message;
        // Parsing is a check in itself: JSON has no nan or inf, so a number printed as such would
        // fail here.
        ASSERT_TRUE(parseJson(window.telemetry[0], message)) << window.telemetry[0];
        const bool meter = std::string_view(c.field) == "outputPeakLeft";
        // Exactly one of these two is null in each case: the meter in the first three, bin 5 in
        // the last three.
        EXPECT_EQ(message.member("outputPeakLeft")->isNull(), meter);
        EXPECT_EQ(message.member("spectrumInDb")->items()[5].isNull(), !meter);
        EXPECT_EQ(message.member("inputPeakLeft")->asNumber(0), 0.5);
        EXPECT_EQ(message.member("limiterGrDb")->asNumber(0), -1.25);
        // Bin 4 of the same array and bin 5 of the other one are the closest neighbours of the bad
        // bin; their values show that null replaces one bin and shifts none.
        EXPECT_EQ(message.member("spectrumInDb")->items()[4].asNumber(0), -86.0);
        EXPECT_EQ(message.member("spectrumOutDb")->items()[5].asNumber(0), -75.0);
        EXPECT_TRUE(message.member("spectrumValid")->asBool(false));
    }
}

TEST_F(StudioTest, PresetIoResultText) {
    // The path holds a single backslash, doubled in the expected raw text, so both the name and
    // the path are seen to be escaped.
    EXPECT_EQ(buildPresetIoResult(true, "export", 1, "Warm \"M\"", "/home/u/My\\x.ostrelpreset"),
              R"({"type":"PRESET_IO_RESULT","ok":true,"action":"export","count":1,"name":"Warm \"M\"",)"
              R"("path":"/home/u/My\\x.ostrelpreset"})");
    // A failure still carries every member, with empty strings where there is nothing to tell.
    EXPECT_EQ(buildPresetIoResult(false, "import", 0, "", ""),
              R"({"type":"PRESET_IO_RESULT","ok":false,"action":"import","count":0,"name":"","path":""})");
}

TEST_F(StudioTest, UpdateConfig) {
    startLive();
    MasteringConfig expected = state.config;
    expected.output.outputGainDb = -3.25f;
    std::uint64_t before = configSequence();
    handleUiMessage(state, R"({"type":"UPDATE_CONFIG","config":{"output":{"outputGainDb":-3.25}}})");
    EXPECT_EQ(state.config, normalizeConfig(expected));
    EXPECT_EQ(state.activePresetId, "custom");
    EXPECT_EQ(blockRecord(), toSharedRecord(state.config));
    // One message moves the sequence by exactly 2; later checks take an unchanged sequence as the
    // sign that nothing was published.
    EXPECT_EQ(configSequence(), before + 2);
    EXPECT_TRUE(window.posts.empty());

    // An id that is not a string counts as none and gives "custom", while any string is taken as
    // it is, even an empty or unknown one.
    const struct {
        const char* message;
        const char* activeId;
    } cases[] = {
        {R"({"type":"UPDATE_CONFIG","config":{},"presetId":7})", "custom"},
        {R"({"type":"UPDATE_CONFIG","config":{},"presetId":""})", ""},
        {R"({"type":"UPDATE_CONFIG","config":{},"presetId":"no-such-preset"})", "no-such-preset"},
    };
    // The cases share one state, and the last leaves "no-such-preset" active, which the check
    // after the loop relies on.
    for (const auto& c : cases) {
        handleUiMessage(state, c.message);
        EXPECT_EQ(state.activePresetId, c.activeId) << c.message;
    }

    // Without "config" nothing happens, "presetId" included.
    before = configSequence();
    handleUiMessage(state, R"({"type":"UPDATE_CONFIG","presetId":"signature"})");
    EXPECT_EQ(state.activePresetId, "no-such-preset");
    EXPECT_EQ(configSequence(), before);
}

TEST_F(StudioTest, ApplyPresetAndBypass) {
    startLive();
    // The first preset is already active after the start, so only another one makes the change
    // visible.
    const PresetDefinition& second = builtinPresets()[1];
    handleUiMessage(state, std::string(R"({"type":"APPLY_PRESET","presetId":")") + second.id + "\"}");
    EXPECT_EQ(state.activePresetId, second.id);
    EXPECT_EQ(blockRecord(), toSharedRecord(second.config));
    EXPECT_EQ(window.postedTypes(), std::vector<std::string>{"STATE_SYNC"});

    // An unknown id, or no id, changes and sends nothing.
    const std::uint64_t before = configSequence();
    handleUiMessage(state, R"({"type":"APPLY_PRESET","presetId":"nothing"})");
    handleUiMessage(state, R"({"type":"APPLY_PRESET"})");
    EXPECT_EQ(configSequence(), before);
    EXPECT_EQ(window.posts.size(), 1u);

    // A built-in preset wins over a custom one of the same id.
    state.customPresets.push_back({second.id, "Impostor", defaultConfig()});
    state.customPresets.push_back({"mine", "Mine", normalizeConfig(defaultConfig())});
    handleUiMessage(state, std::string(R"({"type":"APPLY_PRESET","presetId":")") + second.id + "\"}");
    EXPECT_EQ(state.config, second.config);
    handleUiMessage(state, R"({"type":"APPLY_PRESET","presetId":"mine"})");
    EXPECT_EQ(state.activePresetId, "mine");
    EXPECT_EQ(blockRecord(), toSharedRecord(normalizeConfig(defaultConfig())));

    handleUiMessage(state, R"({"type":"SET_BYPASS","bypass":true})");
    EXPECT_TRUE(state.config.output.bypass);
    EXPECT_EQ(fromSharedRecord(blockRecord()).output.bypass, true);
    // Unlike UPDATE_CONFIG without an id, a bypass change keeps the active preset.
    EXPECT_EQ(state.activePresetId, "mine");
    // A bypass that is not a boolean reads as false.
    window.posts.clear();
    // Bypass is still on from the message before, so reading "yes" as false is a real change.
    handleUiMessage(state, R"({"type":"SET_BYPASS","bypass":"yes"})");
    EXPECT_FALSE(state.config.output.bypass);
    EXPECT_EQ(window.postedTypes(), std::vector<std::string>{"STATE_SYNC"});
}

TEST_F(StudioTest, SaveAndDeleteCustomPresets) {
    startLive();
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"   "})");
    EXPECT_TRUE(window.posts.empty());
    EXPECT_TRUE(state.customPresets.empty());
    EXPECT_FALSE(std::filesystem::exists(presetsFile()));

    // The save that follows has no "config", so it must take this current configuration, ratio 3
    // included.
    handleUiMessage(state, R"({"type":"UPDATE_CONFIG","config":{"compressor":{"ratio":3}}})");
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"  Warm Master "})");
    // The order matters: the page gets the new list first and the result of the save after it.
    EXPECT_EQ(window.postedTypes(), (std::vector<std::string>{"STATE_SYNC", "PRESET_IO_RESULT"}));
    EXPECT_EQ(window.posts[1], buildPresetIoResult(true, "save", 1, "Warm Master", ""));
    ASSERT_EQ(state.customPresets.size(), 1u);
    EXPECT_EQ(state.customPresets[0].config.compressor.ratio, 3.0f);
    EXPECT_EQ(state.activePresetId, "custom-1700000000123");
    EXPECT_EQ(fixtures::readFile(presetsFile()), writeCustomPresetsJson(state.customPresets));

    window.posts.clear();
    // A later clock would give a new entry a different id, so finding the old id below proves that
    // the entry was overwritten.
    clock += 5;
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"warm master","config":{"compressor":{"ratio":2}}})");
    EXPECT_EQ(window.posts.back(), buildPresetIoResult(true, "overwrite", 1, "warm master", ""));
    ASSERT_EQ(state.customPresets.size(), 1u);
    EXPECT_EQ(state.customPresets[0].id, "custom-1700000000123");
    // Saving with a "config" also makes it the live configuration in the shared block.
    EXPECT_EQ(blockRecord(), toSharedRecord(state.customPresets[0].config));

    // Delete without an id still rewrites the file and syncs; an empty active id becomes "custom".
    handleUiMessage(state, R"({"type":"UPDATE_CONFIG","config":{},"presetId":""})");
    // With the file gone, its return proves that the delete wrote it again.
    std::filesystem::remove(presetsFile());
    window.posts.clear();
    handleUiMessage(state, R"({"type":"DELETE_CUSTOM_PRESET"})");
    EXPECT_EQ(state.activePresetId, "custom");
    EXPECT_EQ(window.postedTypes(), std::vector<std::string>{"STATE_SYNC"});
    EXPECT_TRUE(std::filesystem::exists(presetsFile()));
    // The missing file did not empty the list; the preset in memory is kept.
    EXPECT_EQ(state.customPresets.size(), 1u);

    // Makes the preset active before it is deleted, so the active id has to fall back to "custom".
    handleUiMessage(state, R"({"type":"APPLY_PRESET","presetId":"custom-1700000000123"})");
    handleUiMessage(state, R"({"type":"DELETE_CUSTOM_PRESET","presetId":"custom-1700000000123"})");
    EXPECT_TRUE(state.customPresets.empty());
    EXPECT_EQ(state.activePresetId, "custom");
    EXPECT_EQ(fixtures::readFile(presetsFile()), "[]");
}

TEST_F(StudioTest, BadInputChangesNothingAndIsLoggedOncePerKind) {
    startLive();
    const std::uint64_t before = configSequence();
    const MasteringConfig config = state.config;
    // Well-formed JSON, refused only for its 300 levels of nesting.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The padding alone reaches the size limit, so the whole text exceeds it. The message is
    // otherwise valid and would switch bypass on if it were handled.
    const std::string huge = R"({"type":"UPDATE_CONFIG","config":{"output":{"bypass":true}},"pad":")" +
                             std::string(kMaxUiMessageBytes, 'x') + "\"}";
    // Two entries each stand for not an object, no type and unknown type; the empty and the cut
    // text join "not json", and one each is too deep and too large. "ready" shows that types are
    // matched with case.
    const std::string messages[] = {
        "not json",       "",
        "\"READY\"",      "[1,2]",
        R"({"type":7})",  R"({"kind":"READY"})",
        R"({"type":"ready"})", R"({"type":"UPDATE"})",
        deep,             huge,
        R"({"type":"UPDATE_CONFIG","config":{"output":{"bypass":true})",  // cut short
    };
    // The second round repeats all 11 messages, so 22 calls may leave only 6 log lines.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& m : messages) handleUiMessage(state, m);
    }
    EXPECT_EQ(configSequence(), before);
    EXPECT_EQ(state.config, config);
    EXPECT_TRUE(window.posts.empty());
    // One line per kind: too large, too deep, not JSON, not an object, no type, unknown type.
    EXPECT_EQ(logLines.size(), 6u);
    for (const std::string& line : logLines) EXPECT_NE(line.find("ignored a page message"), std::string::npos);
}

// Names are cut to 48 bytes, even inside a character, and a page may send an escaped lone surrogate;
// what goes to the page and into the presets file is always valid UTF-8 (or the browser would drop
// the connection, and other programs could not read the file), and the list holds what the file does.
TEST_F(StudioTest, TextToThePageIsValidUtf8) {
    startLive();
    // 47 letters and the two bytes of the é make 49 bytes; the cut to 48 leaves a lone C3, which
    // becomes the three bytes of U+FFFD.
    const std::string name = std::string(47, 'a') + "\xC3\xA9";  // the cut falls inside the é
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":")" + name + "\"}");
    handleUiMessage(state, R"({"type":"SAVE_CUSTOM_PRESET","name":"lone \ud800 surrogate"})");
    ASSERT_EQ(state.customPresets.size(), 2u);
    // New presets go to the front, so the first one saved is now at index 1.
    EXPECT_EQ(state.customPresets[1].name, std::string(47, 'a') + "\xEF\xBF\xBD");
    // The surrogate stands as three bytes, ED A0 80, and each is replaced on its own, as in the
    // table of the UTF-8 test.
    EXPECT_EQ(state.customPresets[0].name, "lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate");
    const std::string file = fixtures::readFile(presetsFile());
    EXPECT_TRUE(isValidUtf8(file)) << file;
    EXPECT_EQ(file, writeCustomPresetsJson(state.customPresets));
    // The writer itself never lets an ill-formed sequence through.
    EXPECT_TRUE(isValidUtf8(writeCustomPresetsJson({{"\xFF", "a\xC3", defaultConfig()}})));
    ASSERT_FALSE(window.posts.empty());
    for (const std::string& text : window.posts) EXPECT_TRUE(isValidUtf8(text)) << text;
    const std::string& sync = window.posts[window.posts.size() - 2];  // then the PRESET_IO_RESULT
    EXPECT_NE(sync.find("\"name\":\"" + std::string(47, 'a') + "\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_NE(sync.find("\"name\":\"lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate\""), std::string::npos);
}

TEST(Utf8, ReplacesEachIllFormedSubpart) {
    // EF BF BD is U+FFFD. E2 82 starts a valid character and is replaced once, but C0 can start
    // none, and A0 may not follow ED nor 90 follow F4, so there each byte is replaced. The
    // literals around "b" are split because the hex escape would otherwise take the letter as a
    // digit.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // a cut sequence is one subpart
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeValidUtf8(c.in), c.out);
        // The two functions must agree: a text is valid exactly when the repair leaves it
        // unchanged.
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    }
}
