// The JSON reader, value type and string escaper.
#include <gtest/gtest.h>

#include <locale>
#include <cmath>
#include <limits>
#include <string>

#include "common/json.h"

using namespace ostrel;
using namespace std::string_literals;

namespace {

bool parses(const std::string& text) {
    JsonValue v;
    return parseJson(text, v);
}

JsonValue parsed(const std::string& text) {
    JsonValue v;
    EXPECT_TRUE(parseJson(text, v)) << text;
    return v;
}

}  // namespace

TEST(JsonParse, DocumentShape) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"\v\f 1 \f\v", true},      // vertical tab and form feed count as whitespace
        {"\t\r\n[1]\n", true},
        {"", false},
        {"    ", false},
        {"1 x", false},
        {"1 2", false},
        {"{} ,", false},
        {"[1]]", false},
        {"\"a\"\x01", false},
        {"nul", false},
        {"truex", false},           // the literal is complete, the byte after it is left over
        {"[true,false,null]", true},
        {"[1,]", false},
        {"[,1]", false},
        {"[1 2]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{1:1}", false},
        {"{ \"a\" : [ ] , \"b\" : { } }", true},
        {"[", false},
        {"{", false},
        {"{\"a\":", false},
        {"+1", false},
        {".5", false},
        {"'a'", false},
        {"\"abc", false},
        {"\"abc\\", false},
        {"\"\\u12\"", false},
        {"\"\\u12", false},          // hexadecimal escape cut off by the end of the text
        {"\"\\u12g4\"", false},
        {"\"\\uABcd\"", true},
        {"\"\\q\"", true},
        {"\"raw\x01\x7f\xff bytes\"", true},
        {"\"nul\0inside\""s, true},
        {"[1]\0"s, false},           // a NUL after the value is not whitespace
    };
    for (const Case& c : cases) EXPECT_EQ(parses(c.text), c.ok) << "text: \"" << c.text << "\"";
}

TEST(JsonParse, NumbersFollowTheCLibrary) {
    struct Case {
        std::string text;
        double value;
    };
    const Case good[] = {
        {"0x10", 16.0},   {"0X1a", 26.0},      {"007", 7.0},        {"-007", -7.0},
        {"1.", 1.0},      {"1e3", 1000.0},     {"1E+3", 1000.0},    {"2.5e-1", 0.25},
        {"-0", -0.0},     {"0x1p4", 16.0},     {"0x.8", 0.5},       {"-0x10", -16.0},
        {"1e-400", 0.0},  {"-1e-400", -0.0},   {"1e-310", 1e-310},  {"0.1", 0.1},
        {"17976931348623157" + std::string(292, '0'), 1.7976931348623157e308},  // the largest double, in full
        {"0x1p-2000", 0.0},  {"-.5", -0.5},  // strtod takes a point after the minus
    };
    for (const Case& c : good) {
        JsonValue v;
        ASSERT_TRUE(parseJson(c.text, v)) << c.text;
        ASSERT_TRUE(v.isNumber()) << c.text;
        EXPECT_EQ(v.asNumber(-99), c.value) << c.text;
        EXPECT_EQ(std::signbit(v.asNumber(-99)), std::signbit(c.value)) << c.text;
    }
    const char* bad[] = {"-infinity", "-inf", "-nan", "1e999", "-1e999", "0x1p2000", "1e400000000000000000000",
                         "-", "--1", "-+1", "- 1", "-", "0x", "1e", "0x1g", "1.2.3", "-i"};
    for (const char* text : bad) EXPECT_FALSE(parses(text)) << text;

    // Numbers inside structures leave the cursor exactly after what was consumed.
    const JsonValue arr = parsed("[1e2,0x1f,-3.5e0 ,4.]");
    ASSERT_EQ(arr.items().size(), 4u);
    EXPECT_EQ(arr.items()[0].asNumber(0), 100.0);
    EXPECT_EQ(arr.items()[1].asNumber(0), 31.0);
    EXPECT_EQ(arr.items()[2].asNumber(0), -3.5);
    EXPECT_EQ(arr.items()[3].asNumber(0), 4.0);
}

namespace {
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(JsonNumberFormat, IgnoresTheGlobalLocale) {
    // A program (or a library it loads) may switch the global locale to decimal commas and digit
    // grouping; the JSON text must not change.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string one = formatJsonFloat(1234.5f);
    const std::string config = writeConfigJson(defaultConfig());
    JsonValue v;
    const bool ok = parseJson("[1234.5]", v);
    std::locale::global(saved);
    EXPECT_EQ(one, "1234.5000");
    EXPECT_NE(config.find("\"frequency\":1000.0000,"), std::string::npos);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.items()[0].asNumber(0), 1234.5);
}

TEST(JsonParse, StringEscapes) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\u0041\u007f")", "A\x7F"},
        {R"("\u0000")", "\0"s},
        {R"("\u07FF\u0800")", "\xDF\xBF\xE0\xA0\x80"},
        {R"("\uD83D\uDE00")", "\xED\xA0\xBD\xED\xB8\x80"},  // surrogates one by one, not combined
        {R"("\q\a")", "qa"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"tab\there\"", "tab\there"},                     // raw control bytes are copied
        {"\"\xC3\xA9\"", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const JsonValue v = parsed(c.text);
        ASSERT_TRUE(v.isString()) << c.text;
        EXPECT_EQ(v.asString("?"), c.value) << c.text;
    }
}

TEST(JsonParse, ObjectsAndArrays) {
    const JsonValue v = parsed(R"({"a":1,"b":[true,null,"x",{"c":{}}],"a":2,"":"empty"})");
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.member("a")->asNumber(0), 2.0);  // the repeated key keeps the second value
    EXPECT_EQ(v.member("")->asString(""), "empty");
    EXPECT_EQ(v.member("A"), nullptr);           // keys are case-sensitive
    const JsonValue& b = *v.member("b");
    ASSERT_TRUE(b.isArray());
    ASSERT_EQ(b.items().size(), 4u);
    EXPECT_TRUE(b.items()[0].asBool(false));
    EXPECT_TRUE(b.items()[1].isNull());
    EXPECT_TRUE(b.items()[3].member("c")->isObject());
    // Keys with NUL bytes are distinct keys.
    const JsonValue k = parsed("{\"a\\u0000b\":1,\"a\":2}");
    EXPECT_EQ(k.size(), 2u);
    EXPECT_EQ(k.member("a\0b"s)->asNumber(0), 1.0);
}

TEST(JsonParse, TypedReadsTakeTheDefaultOnOtherKinds) {
    const JsonValue v = parsed(R"({"n":1.5,"s":"x","b":true,"z":null,"big":1e300,"neg":-1e300})");
    EXPECT_EQ(v.member("n")->asNumber(7), 1.5);
    EXPECT_EQ(v.member("s")->asNumber(7), 7);
    EXPECT_EQ(v.member("b")->asNumber(7), 7);
    EXPECT_EQ(v.member("n")->asBool(false), false);
    EXPECT_EQ(v.member("z")->asString("d"), "d");
    EXPECT_EQ(v.member("n")->asFloat(3.0f), 1.5f);
    EXPECT_EQ(v.member("s")->asFloat(3.0f), 3.0f);
    // Doubles beyond the float range narrow to the largest float, not to an undefined value.
    EXPECT_EQ(v.member("big")->asFloat(0), std::numeric_limits<float>::max());
    EXPECT_EQ(v.member("neg")->asFloat(0), -std::numeric_limits<float>::max());
    EXPECT_EQ(v.member("n")->member("x"), nullptr);  // member of a non-object
    const JsonValue nan(std::nan(""));
    EXPECT_TRUE(std::isnan(nan.asFloat(0)));
}

TEST(JsonParse, FailureLeavesTheTargetAlone) {
    JsonValue v(42.0);
    EXPECT_FALSE(parseJson("[1,2,", v));
    EXPECT_EQ(v.asNumber(0), 42.0);
}

TEST(JsonParse, NestingLimit) {
    const auto nested = [](std::size_t depth, char open, char close, const std::string& inner) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += open;
        s += inner;
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(parses(nested(kMaxJsonDepth, '[', ']', "1")));
    EXPECT_FALSE(parses(nested(kMaxJsonDepth + 1, '[', ']', "1")));
    std::string objects;
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"k\":";
    objects += "0";
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "}";
    EXPECT_TRUE(parses(objects));
    EXPECT_FALSE(parses("[" + objects + "]"));
    // Far deeper than any stack would take fails cleanly as well, closed or not.
    EXPECT_FALSE(parses(std::string(1'000'000, '[')));
    EXPECT_FALSE(parses(nested(100'000, '[', ']', "")));
}

TEST(JsonValue, CopiesAreDeepAndBuildingWorks) {
    JsonValue obj;
    obj.set("list", JsonValue::makeArray());
    JsonValue list;
    list.push(JsonValue(1.0));
    list.push(JsonValue("two"));
    obj.set("list", list);
    JsonValue copy = obj;
    obj.set("list", JsonValue(false));
    ASSERT_TRUE(copy.member("list")->isArray());
    EXPECT_EQ(copy.member("list")->items()[1].asString(""), "two");
    EXPECT_FALSE(obj.member("list")->asBool(true));
    JsonValue n(3.0);
    n.push(JsonValue(1.0));  // not an array: unchanged
    EXPECT_EQ(n.asNumber(0), 3.0);
    JsonValue moved = JsonValue::makeObject();
    JsonValue target = std::move(moved);
    moved.set("k", JsonValue(1.0));  // a moved-from object stays usable
    EXPECT_EQ(moved.member("k")->asNumber(0), 1.0);
    EXPECT_TRUE(target.isObject());
    EXPECT_TRUE(JsonValue().isNull());
    EXPECT_TRUE(JsonValue("s").isString());  // a C string is a string, not a bool
}

TEST(JsonEscape, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\b", " "},
        {"\f", " "},
        {"\x01\x1f", "  "},
        {"\0"s, " "},
        {"/", "/"},
        {"\t\n\r", "\\t\\n\\r"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\x7f\xff", "\x7f\xff"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeJsonString(c.in), c.out);
    // Whatever the escaper writes reads back as the same text, control bytes aside.
    const std::string text = "Mix \"Final\" \\ v2 / \xE2\x82\xAC\t\n";
    JsonValue v;
    ASSERT_TRUE(parseJson("\"" + escapeJsonString(text) + "\"", v));
    EXPECT_EQ(v.asString(""), text);
}

TEST(JsonNumberFormat, FixedWithFourDecimals) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.707f, "0.7070"},     {1000.0f, "1000.0000"}, {-18.0f, "-18.0000"},
        {0.0f, "0.0000"},       {-0.0f, "-0.0000"},     {0.00006f, "0.0001"}, {0.00005f, "0.0000"},
        {-24.4f, "-24.4000"},   {20000.0f, "20000.0000"}, {1e10f, "10000000000.0000"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.0000"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatJsonFloat(c.value), c.text) << c.value;
    // JSON has no NaN or infinity: every text a writer makes must still parse.
    EXPECT_EQ(formatJsonFloat(std::nanf("")), "null");
    EXPECT_EQ(formatJsonFloat(-std::nanf("")), "null");
}

TEST(JsonParse, LargeDocuments) {
    // Imported files may be 2 MiB; both typical shapes parse completely (speed: bench/json).
    std::string numbers = "[";
    std::size_t count = 1;
    while (numbers.size() < 2 * 1024 * 1024 - 16) {
        numbers += "1234.5678,";
        ++count;
    }
    numbers += "0]";
    JsonValue v;
    ASSERT_TRUE(parseJson(numbers, v));
    EXPECT_EQ(v.items().size(), count);
    EXPECT_EQ(v.items()[count - 2].asNumber(0), 1234.5678);
}
