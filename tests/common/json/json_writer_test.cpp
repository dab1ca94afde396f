// The JSON writer: commas and nesting in both layouts, escaping, and numbers JSON cannot hold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json.h"
#include "common/json_writer.h"

using namespace ostrel;

namespace {

// Pins the exact text a JsonWriter appends to the string it is given. One fixed series of calls,
// with nested and empty containers, escapes and a NaN, runs through a compact and an indented
// writer, so the two expected texts differ only in layout, and both are then parsed back. The
// other tests cover numbers that become null, rounding, and a writer that starts inside text
// already indented.
void writeSample(JsonWriter& w) {
    w.beginObject();
    w.member("name", "a \"b\"\n");
    w.member("on", true);
    w.member("gain", -1.5f);
    w.key("count").integer(-3);
    // The largest 64-bit unsigned value: a detour through double would round it up to
    // 18446744073709551616.
    w.key("frames").unsignedInteger(18446744073709551615ull);
    w.key("lufs").number(-14.0049, 2);
    w.key("none").null();
    w.key("empty").beginObject().endObject();
    w.key("bins").beginArray().number(1.0f).number(std::nanf("")).endArray();
    w.key("list").beginArray().endArray();
    // Raw text goes in byte for byte, so even the indented layout shows {"x":1} without a space
    // after the colon.
    w.key("config").raw("{\"x\":1}");
    w.endObject();
}

TEST(JsonWriter, CompactAndLaidOut) {
    std::string compact;
    JsonWriter c(compact);
    writeSample(c);
    EXPECT_EQ(compact,
              "{\"name\":\"a \\\"b\\\"\\n\",\"on\":true,\"gain\":-1.5000,\"count\":-3,"
              "\"frames\":18446744073709551615,\"lufs\":-14.00,\"none\":null,\"empty\":{},"
              "\"bins\":[1.0000,null],\"list\":[],\"config\":{\"x\":1}}");

    std::string laidOut;
    JsonWriter l(laidOut, 2);
    writeSample(l);
    EXPECT_EQ(laidOut,
              "{\n  \"name\": \"a \\\"b\\\"\\n\",\n  \"on\": true,\n  \"gain\": -1.5000,\n  \"count\": -3,\n"
              "  \"frames\": 18446744073709551615,\n  \"lufs\": -14.00,\n  \"none\": null,\n  \"empty\": {},\n"
              "  \"bins\": [\n    1.0000,\n    null\n  ],\n  \"list\": [],\n  \"config\": {\"x\":1}\n}");
    for (const std::string* text : {&compact, &laidOut}) {
        JsonValue parsed;
        EXPECT_TRUE(parseJson(*text, parsed)) << *text;
    }
}

TEST(JsonWriter, NumbersJsonCannotHoldAreNull) {
    const float inf = std::numeric_limits<float>::infinity();
    for (const float v : {std::nanf(""), -std::nanf(""), inf, -inf}) {
        std::string out;
        JsonWriter w(out);
        w.beginArray().number(v).number(static_cast<double>(v), 3).shortestNumber(v).endArray();
        EXPECT_EQ(out, "[null,null,null]") << v;
    }
    std::string out;
    JsonWriter w(out);
    // 0.125 is exact in binary, a true tie at two decimals, and goes to the even digit: 0.12. The
    // shortest form of 0.1f must not show the digits of its widened double, 0.100000001...
    w.beginArray().shortestNumber(0.1f).number(0.125, 2).endArray();
    EXPECT_EQ(out, "[0.1,0.12]");
}

TEST(JsonWriter, NestedLayoutStartsAtItsBase) {
    // With step 2 and base 4, members sit at 4 + 2 = 6 spaces and the closing brace at 4. The
    // opening brace gets no indentation, as the caller has already written it.
    std::string out = "[\n    ";
    JsonWriter w(out, 2, 4);
    w.beginObject().member("a", true).endObject();
    EXPECT_EQ(out, "[\n    {\n      \"a\": true\n    }");
}

}  // namespace
