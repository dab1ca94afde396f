// The JSON library of every program: a value type, a reader, the string
// escaper and number format that every writer uses, and the mapping between a MasteringConfig and its
// "config" object. Writers emit their text with JsonWriter (common/json_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace ostrel {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Deepest nesting of arrays and objects that parseJson accepts; deeper input fails instead of
// exhausting the stack (imported files come from the user's disk).
inline constexpr std::size_t kMaxJsonDepth = 256;

// One JSON value. A new value is Null. Values copy deeply and move cheaply. Strings are byte strings
// (UTF-8 by convention, never validated, NUL allowed). Objects keep one value per key and no order.
class JsonValue {
public:
    // Transparent hashing lets member() look keys up without copying them.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using ArrayItems = std::vector<JsonValue>;
    using ObjectMembers = std::unordered_map<std::string, JsonValue, KeyHash, std::equal_to<>>;

    JsonValue() = default;
    explicit JsonValue(bool b) : kind_(JsonKind::Bool), bool_(b) {}
    explicit JsonValue(double n) : kind_(JsonKind::Number), number_(n) {}
    explicit JsonValue(std::string s) : kind_(JsonKind::String), string_(std::move(s)) {}
    explicit JsonValue(const char* s) : kind_(JsonKind::String), string_(s) {}

    static JsonValue makeArray();
    static JsonValue makeObject();

    JsonValue(const JsonValue& other);
    JsonValue& operator=(const JsonValue& other);
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;
    ~JsonValue() = default;

    JsonKind kind() const { return kind_; }
    bool isNull() const { return kind_ == JsonKind::Null; }
    bool isBool() const { return kind_ == JsonKind::Bool; }
    bool isNumber() const { return kind_ == JsonKind::Number; }
    bool isString() const { return kind_ == JsonKind::String; }
    bool isArray() const { return kind_ == JsonKind::Array; }
    bool isObject() const { return kind_ == JsonKind::Object; }

    // On an Object the value stored under exactly that key, otherwise nullptr (for every other kind).
    const JsonValue* member(std::string_view key) const;
    bool has(std::string_view key) const { return member(key) != nullptr; }

    // Typed reads: the payload when the kind matches, else the default.
    bool asBool(bool fallback) const { return kind_ == JsonKind::Bool ? bool_ : fallback; }
    double asNumber(double fallback) const { return kind_ == JsonKind::Number ? number_ : fallback; }
    // The number narrowed to float; doubles beyond the float range become the largest finite float
    // of that sign (a plain conversion would be undefined), NaN stays NaN.
    float asFloat(float fallback) const;
    std::string asString(std::string fallback) const;
    // The string payload without a copy, or an empty view for other kinds.
    std::string_view stringView() const { return kind_ == JsonKind::String ? std::string_view(string_) : std::string_view(); }

    // Array elements (empty for other kinds).
    const ArrayItems& items() const;
    std::size_t size() const;  // elements of an Array, members of an Object, else 0
    // Object members (an empty map for other kinds). Iteration order carries no meaning.
    const ObjectMembers& members() const;

    // Building: push appends to an Array, set stores into an Object (replacing an earlier value);
    // both turn a Null into the needed kind first and do nothing on any other kind.
    void push(JsonValue value);
    void set(std::string key, JsonValue value);

private:
    JsonKind kind_ = JsonKind::Null;
    bool bool_ = false;
    double number_ = 0.0;
    std::string string_;
    ArrayItems array_;
    // Behind a pointer: a map of an incomplete type is not portable. Null for an empty object, so
    // that empty objects in large documents cost no map.
    std::unique_ptr<ObjectMembers> object_;

    friend class JsonParser;
};

// Parses a complete UTF-8 text: optional whitespace, one value, optional whitespace. On failure the
// result is false and value must not be used. Nesting deeper than kMaxJsonDepth fails.
bool parseJson(std::string_view text, JsonValue& value);

// The body of a JSON string literal (no quotes): tab, line feed, carriage return, quotation mark and
// backslash are escaped, every other byte below 0x20 becomes a space, all others pass unchanged.
// Text is written with JsonWriter (common/json_writer.h), which uses this and the number format below.
std::string escapeJsonString(std::string_view s);
void appendJsonEscaped(std::string& out, std::string_view s);

// Number format of every writer, independent of the global locale: a float widened to double in fixed
// notation with exactly four decimals ("0.7070", "-18.0000"); a non-finite value, which JSON cannot
// hold, as null.
std::string formatJsonFloat(float value);
void appendJsonFloat(std::string& out, float value);

// The compact "config" object of a configuration, members in their fixed order. The values are
// written as they are (normalise first when normalised output is needed); at most 16 bands.
std::string writeConfigJson(const MasteringConfig& config);

// The configuration described by value, with base supplying every member that value does not supply;
// the result is normalised. A value that is not an Object yields base, normalised.
MasteringConfig readConfigJson(const JsonValue& value, const MasteringConfig& base);

// True when value is an Object with at least one of "eq", "eqEnabled", "compressor", "color",
// "width", "output" (of any kind).
bool looksLikeConfig(const JsonValue& value);

}  // namespace ostrel
