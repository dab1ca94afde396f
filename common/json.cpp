#include "common/json.h"

#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ostrel {

// ---- value ----

JsonValue JsonValue::makeArray() {
    JsonValue v;
    v.kind_ = JsonKind::Array;
    return v;
}

JsonValue JsonValue::makeObject() {
    JsonValue v;
    v.kind_ = JsonKind::Object;  // the member map is allocated with the first member
    return v;
}

JsonValue::JsonValue(const JsonValue& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      number_(other.number_),
      string_(other.string_),
      array_(other.array_),
      object_(other.object_ ? std::make_unique<ObjectMembers>(*other.object_) : nullptr) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

const JsonValue* JsonValue::member(std::string_view key) const {
    if (kind_ != JsonKind::Object || !object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &it->second;
}

float JsonValue::asFloat(float fallback) const {
    if (kind_ != JsonKind::Number) return fallback;
    if (std::isnan(number_)) return std::numeric_limits<float>::quiet_NaN();
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(number_, -kMax, kMax));
}

std::string JsonValue::asString(std::string fallback) const {
    return kind_ == JsonKind::String ? string_ : fallback;
}

const JsonValue::ArrayItems& JsonValue::items() const { return array_; }

std::size_t JsonValue::size() const {
    if (kind_ == JsonKind::Array) return array_.size();
    if (kind_ == JsonKind::Object && object_) return object_->size();
    return 0;
}

const JsonValue::ObjectMembers& JsonValue::members() const {
    static const ObjectMembers kEmpty;
    return (kind_ == JsonKind::Object && object_) ? *object_ : kEmpty;
}

void JsonValue::push(JsonValue value) {
    if (kind_ == JsonKind::Null) kind_ = JsonKind::Array;
    if (kind_ != JsonKind::Array) return;
    array_.push_back(std::move(value));
}

void JsonValue::set(std::string key, JsonValue value) {
    if (kind_ == JsonKind::Null) kind_ = JsonKind::Object;
    if (kind_ != JsonKind::Object) return;
    if (!object_) object_ = std::make_unique<ObjectMembers>();  // first member, or emptied by a move
    (*object_)[std::move(key)] = std::move(value);
}

// ---- reader ----

namespace {

// The "C" locale's isspace: JSON's four plus vertical tab and form feed.
bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// from_chars reports both overflow and underflow as result_out_of_range; the C library's strtod
// returns infinity for the first (which the reader rejects) and zero for the second (accepted).
// Tells them apart from the matched text: the position of the leading significant digit plus the
// exponent gives the sign of the number's order of magnitude (in orders of ten for decimal text; for
// hexadecimal text in binary orders, four per hex digit, as its exponent counts).
bool magnitudeIsLarge(std::string_view text, bool hex) {
    const char expChar = hex ? 'p' : 'e';
    const auto isNumDigit = [hex](char c) { return hex ? hexDigitValue(c) >= 0 : isDigit(c); };
    std::size_t i = 0;
    std::int64_t intDigits = 0;
    std::int64_t leadingFractionZeros = 0;
    bool seenSignificant = false;
    while (i < text.size() && isNumDigit(text[i])) {
        if (text[i] != '0') seenSignificant = true;
        if (seenSignificant) ++intDigits;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isNumDigit(text[i])) {
            if (!seenSignificant) {
                if (text[i] == '0')
                    ++leadingFractionZeros;
                else
                    seenSignificant = true;
            }
            ++i;
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == expChar || text[i] == (expChar - 'a' + 'A'))) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        while (i < text.size() && isDigit(text[i])) {
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    const std::int64_t unit = hex ? 4 : 1;
    const std::int64_t lead = intDigits > 0 ? (intDigits - 1) * unit : -(leadingFractionZeros + 1) * unit;
    return lead + exponent > 0;
}

}  // namespace

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool parseDocument(JsonValue& out) {
        skipSpace();
        if (p_ == end_) return false;
        if (!parseValue(out, 0)) return false;
        skipSpace();
        return p_ == end_;
    }

private:
    const char* p_;
    const char* end_;

    void skipSpace() {
        while (p_ != end_ && isSpaceByte(*p_)) ++p_;
    }

    bool parseValue(JsonValue& out, std::size_t depth) {
        skipSpace();
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '"') {
            out = JsonValue();
            out.kind_ = JsonKind::String;
            return parseString(out.string_);
        }
        if (c == '-' || isDigit(c)) return parseNumber(out);
        if (c == 't') return parseLiteral("true", out, JsonValue(true));
        if (c == 'f') return parseLiteral("false", out, JsonValue(false));
        if (c == 'n') return parseLiteral("null", out, JsonValue());
        if (c == '[') return parseArray(out, depth + 1);
        if (c == '{') return parseObject(out, depth + 1);
        return false;
    }

    bool parseLiteral(std::string_view word, JsonValue& out, JsonValue value) {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        if (std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        out = std::move(value);
        return true;
    }

    // Accepts what the C library's strtod accepts after a leading minus or digit (exponents, leading
    // zeros, a trailing decimal point, hexadecimal forms), in every locale; the result must be finite.
    bool parseNumber(JsonValue& out) {
        const char* start = p_;
        bool negative = false;
        if (*start == '-') {
            negative = true;
            ++start;
            if (start != end_ && *start == '-') return false;  // from_chars would take a second sign
        }
        double value = 0.0;
        const char* stop = nullptr;
        std::errc ec{};
        bool hex = false;
        // Hexadecimal form: "0x" followed by a hex digit, or by a point and a hex digit.
        if (end_ - start >= 3 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
            const char* digits = start + 2;
            const bool hasDigit = hexDigitValue(digits[0]) >= 0 ||
                                  (digits[0] == '.' && end_ - digits >= 2 && hexDigitValue(digits[1]) >= 0);
            if (hasDigit) {
                auto r = std::from_chars(digits, end_, value, std::chars_format::hex);
                if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) {
                    stop = r.ptr;
                    ec = r.ec;
                    hex = true;
                }
            }
        }
        if (!hex) {
            // Decimal form after the sign. Like strtod, from_chars takes a leading point here ("-.5")
            // and "inf" or "nan" after a minus, which fail below as non-finite.
            auto r = std::from_chars(start, end_, value, std::chars_format::general);
            if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return false;
            stop = r.ptr;
            ec = r.ec;
        }
        if (stop == start) return false;
        if (ec == std::errc::result_out_of_range) {
            const char* body = hex ? start + 2 : start;
            if (magnitudeIsLarge(std::string_view(body, static_cast<std::size_t>(stop - body)), hex)) return false;
            value = 0.0;  // underflow: the C library yields zero (of the text's sign)
        }
        if (!std::isfinite(value)) return false;
        out = JsonValue(negative ? -value : value);
        p_ = stop;
        return true;
    }

    static void appendUtf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Cursor on the opening quotation mark.
    bool parseString(std::string& s) {
        ++p_;
        while (true) {
            // Copy the run of plain bytes at once.
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\') ++p_;
            s.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case 'b': s.push_back('\b'); break;
                case 'f': s.push_back('\f'); break;
                case 'n': s.push_back('\n'); break;
                case 'r': s.push_back('\r'); break;
                case 't': s.push_back('\t'); break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = hexDigitValue(p_[i]);
                        if (d < 0) return false;
                        cp = cp * 16 + static_cast<unsigned>(d);
                    }
                    p_ += 4;
                    appendUtf8(s, cp);  // surrogates are encoded one by one, not combined
                    break;
                }
                default: s.push_back(e); break;  // quotation mark, backslash, solidus and any other byte
            }
        }
    }

    bool parseArray(JsonValue& out, std::size_t depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        JsonValue result = JsonValue::makeArray();
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = std::move(result);
            return true;
        }
        while (true) {
            JsonValue element;
            if (!parseValue(element, depth)) return false;
            result.array_.push_back(std::move(element));
            skipSpace();
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == ']') break;
            if (c != ',') return false;
        }
        out = std::move(result);
        return true;
    }

    bool parseObject(JsonValue& out, std::size_t depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        JsonValue result = JsonValue::makeObject();
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = std::move(result);
            return true;
        }
        while (true) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!parseString(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            JsonValue element;
            if (!parseValue(element, depth)) return false;
            result.set(std::move(key), std::move(element));  // a repeated key: the last one wins
            skipSpace();
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '}') break;
            if (c != ',') return false;
        }
        out = std::move(result);
        return true;
    }
};

bool parseJson(std::string_view text, JsonValue& value) {
    JsonParser parser(text);
    JsonValue result;
    if (!parser.parseDocument(result)) return false;
    value = std::move(result);
    return true;
}

// ---- writers ----

void appendJsonEscaped(std::string& out, std::string_view s) {
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            default: out.push_back(b < 0x20 ? ' ' : ch); break;
        }
    }
}

std::string escapeJsonString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    appendJsonEscaped(out, s);
    return out;
}

void appendJsonFloat(std::string& out, float value) {
    const double d = value;
    if (!std::isfinite(d)) {
        out += "null";  // JSON has no NaN or infinity; a reader of the text must still parse it
        return;
    }
    // to_chars is locale-independent and rounds exactly like C's "%.4f". The largest float needs 39
    // integer digits, a sign, a point and four decimals.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 4);
    out.append(buf, r.ptr);
}

std::string formatJsonFloat(float value) {
    std::string s;
    appendJsonFloat(s, value);
    return s;
}

namespace {


// A JSON number as a small integer: clamped into lo ... hi first and then truncated toward zero, so
// that values far outside the field's range never reach an undefined conversion. NaN (possible only
// in values built by code) gives the fallback.
int clampedInteger(double v, int lo, int hi, int fallback) {
    if (std::isnan(v)) return fallback;
    return static_cast<int>(std::trunc(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi))));
}

template <typename Owner>
void writeMember(JsonWriter& w, const FieldDescriptor<Owner>& f, const Owner& owner) {
    const float v = f.get(owner);
    w.key(f.name);
    if (f.kind == FieldKind::Bool) w.boolean(v != 0.0f);
    else if (f.kind == FieldKind::Float) w.number(v);
    else w.integer(static_cast<int>(v));
}

// A member present in the JSON replaces the value; one of the wrong kind keeps a flag or a float
// and gives a code its default.
template <typename Owner>
void readMember(const FieldDescriptor<Owner>& f, const JsonValue& v, Owner& owner) {
    const double fallback = f.defaultValue;
    switch (f.kind) {
        case FieldKind::Bool: f.set(owner, v.asBool(f.get(owner) != 0.0f) ? 1.0f : 0.0f); break;
        case FieldKind::Float: f.set(owner, v.asFloat(f.get(owner))); break;
        case FieldKind::Int:
        case FieldKind::Enum: {
            // A code within its own range; a choice within the byte's, which normalisation then
            // turns into one of its options.
            const bool range = f.repair == FieldRepair::Range;
            const int lo = range ? static_cast<int>(f.min) : 0;
            const int hi = range ? static_cast<int>(f.max) : 255;
            const int def = static_cast<int>(f.defaultValue);
            f.set(owner, static_cast<float>(clampedInteger(v.asNumber(fallback), lo, hi, def)));
            break;
        }
    }
}

template <typename Owner>
void readMembers(const JsonValue& object, std::span<const FieldDescriptor<Owner>> fields, Owner& owner) {
    for (const FieldDescriptor<Owner>& f : fields)
        if (const JsonValue* v = object.member(f.name)) readMember(f, *v, owner);
}

EqBand readBand(const JsonValue& element) {
    EqBand band;  // fixed defaults, not the base's band
    if (element.isObject()) readMembers(element, bandFields(), band);
    return band;
}

}  // namespace

std::string writeConfigJson(const MasteringConfig& config) {
    std::string out;
    out.reserve(2048);
    JsonWriter w(out);
    w.beginObject();
    for (const ConfigField& f : configGroupFields(ConfigGroup::Eq)) writeMember(w, f, config);

    w.key("eq").beginArray();
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(config.bandCount, kMaxEqBands));
    for (std::size_t i = 0; i < count; ++i) {
        w.beginObject();
        for (const BandField& f : bandFields()) writeMember(w, f, config.bands[i]);
        w.endObject();
    }
    w.endArray();

    for (const ConfigGroupInfo& g : kConfigGroups) {
        if (g.group == ConfigGroup::Eq) continue;
        w.key(g.key).beginObject();
        for (const ConfigField& f : configGroupFields(g.group)) writeMember(w, f, config);
        w.endObject();
    }
    w.endObject();
    return out;
}

MasteringConfig readConfigJson(const JsonValue& value, const MasteringConfig& base) {
    MasteringConfig c = base;
    if (!value.isObject()) return normalizeConfig(c);

    readMembers(value, configGroupFields(ConfigGroup::Eq), c);
    if (const JsonValue* eq = value.member("eq"); eq && eq->isArray()) {
        const auto& items = eq->items();
        const std::size_t count = std::min(items.size(), kMaxEqBands);
        c.bandCount = count;
        for (std::size_t i = 0; i < count; ++i) c.bands[i] = readBand(items[i]);
    }
    for (const ConfigGroupInfo& g : kConfigGroups) {
        if (g.group == ConfigGroup::Eq) continue;
        // A group that is missing or not an object changes nothing.
        if (const JsonValue* object = value.member(g.key); object && object->isObject())
            readMembers(*object, configGroupFields(g.group), c);
    }
    return normalizeConfig(c);
}

bool looksLikeConfig(const JsonValue& value) {
    if (!value.isObject()) return false;
    // The group keys ("eq" is the band array) and the top-level members.
    for (const ConfigGroupInfo& g : kConfigGroups)
        if (value.has(g.key)) return true;
    for (const ConfigField& f : configGroupFields(ConfigGroup::Eq))
        if (value.has(f.name)) return true;
    return false;
}

}  // namespace ostrel
