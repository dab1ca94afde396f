// The one way this system writes JSON: objects, arrays, members and values appended to a string with
// the commas between them, compact ("a":1,"b":[2]) or laid out one member per line. Strings are
// escaped with escapeJsonString; a float has exactly four decimals (formatJsonFloat); a number that
// JSON cannot hold (NaN, an infinity) is written as null, so every text stays valid JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

class JsonWriter {
public:
    // Compact text appended to out.
    explicit JsonWriter(std::string& out) : out_(out) {}
    // Laid out: each member and array element on a line of its own, indentStep spaces deeper per
    // level, the text starting at baseIndent (for a value placed inside other laid-out text).
    JsonWriter(std::string& out, int indentStep, int baseIndent = 0)
        : out_(out), step_(indentStep), base_(baseIndent) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The name of the next member (inside an object).
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view value);
    JsonWriter& boolean(bool value);
    // Four decimals; non-finite as null.
    JsonWriter& number(float value);
    // decimals decimals, rounded as "%.*f" does; non-finite as null.
    JsonWriter& number(double value, int decimals);
    // The shortest text that reads back as the same float; non-finite as null.
    JsonWriter& shortestNumber(float value);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& unsignedInteger(std::uint64_t value);
    JsonWriter& null();
    // A value already written as JSON (a nested document from another writer).
    JsonWriter& raw(std::string_view json);

    // key(name) followed by the value.
    JsonWriter& member(std::string_view name, std::string_view value) { return key(name).string(value); }
    JsonWriter& member(std::string_view name, const char* value) { return key(name).string(value); }
    JsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }
    JsonWriter& member(std::string_view name, float value) { return key(name).number(value); }

private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newline(int depth);

    static constexpr int kMaxDepth = 64;
    std::string& out_;
    int step_ = -1;  // -1: compact
    int base_ = 0;
    int depth_ = 0;
    bool afterKey_ = false;
    bool hasItems_[kMaxDepth + 1] = {};
};

}  // namespace ostrel
