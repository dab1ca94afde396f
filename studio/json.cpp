/*
 * Reads JSON text into a tree of JsonValue, formats strings and floats for JSON, and converts a
 * MasteringConfig to and from JSON. parseJson runs a recursive-descent parser whose functions
 * share one cursor and leave it just past their value on success; a failure returns false up the
 * whole chain and the half-built tree is dropped. readConfigJson lays the tree's members over a
 * base configuration and normalises the result, while writeConfigJson appends to a string without
 * building a tree. Both must use the same member names, or a setting is lost on a round trip.
 */
#include "studio/json.h"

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
    v.kind_ = JsonKind::Object;
    // The members live behind a pointer, unlike the array's items, and parseObject writes through
    // it without a test, so a new object needs its map at once.
    v.object_ = std::make_unique<ObjectMembers>();
    return v;
}

// A unique_ptr cannot be copied, so the map is cloned, and with it the whole subtree below. A null
// object_ stays null in the copy.
JsonValue::JsonValue(const JsonValue& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      number_(other.number_),
      string_(other.string_),
      array_(other.array_),
      object_(other.object_ ? std::make_unique<ObjectMembers>(*other.object_) : nullptr) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        // The copy is complete before anything here changes. If an allocation throws, this value
        // keeps its content, and a value can be assigned a copy of one of its own descendants.
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

const JsonValue* JsonValue::member(std::string_view key) const {
    // The kind alone is not enough: an object whose map was moved away still says Object but has a
    // null object_.
    if (kind_ != JsonKind::Object || !object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &it->second;
}

float JsonValue::asFloat(float fallback) const {
    if (kind_ != JsonKind::Number) return fallback;
    if (std::isnan(number_)) return std::numeric_limits<float>::quiet_NaN();
    constexpr double kMax = std::numeric_limits<float>::max();
    // Converting a double beyond float's range is undefined, so the clamp comes first: 1e300
    // becomes the largest float, about 3.4e38, and not infinity.
    return static_cast<float>(std::clamp(number_, -kMax, kMax));
}

std::string JsonValue::asString(std::string fallback) const {
    return kind_ == JsonKind::String ? string_ : fallback;
}

const JsonValue::ArrayItems& JsonValue::items() const { return array_; }

// Scalars count as 0, and so does a string, whatever its length.
std::size_t JsonValue::size() const {
    if (kind_ == JsonKind::Array) return array_.size();
    if (kind_ == JsonKind::Object && object_) return object_->size();
    return 0;
}

const JsonValue::ObjectMembers& JsonValue::members() const {
    // The function returns a reference, so values that are not objects need an empty map that
    // outlives the call; all of them share this one.
    static const ObjectMembers kEmpty;
    return (kind_ == JsonKind::Object && object_) ? *object_ : kEmpty;
}

// A null value becomes an array with its first push. On any other kind the value is dropped
// without a sign to the caller.
void JsonValue::push(JsonValue value) {
    if (kind_ == JsonKind::Null) kind_ = JsonKind::Array;
    if (kind_ != JsonKind::Array) return;
    array_.push_back(std::move(value));
}

// Follows the same rule as push: null becomes an object, other kinds ignore the call. An existing
// key gets the new value.
void JsonValue::set(std::string key, JsonValue value) {
    if (kind_ == JsonKind::Null) kind_ = JsonKind::Object;
    if (kind_ != JsonKind::Object) return;
    if (!object_) object_ = std::make_unique<ObjectMembers>();  // new, or emptied by a move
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
// exponent gives the sign of the number's order of magnitude. digitBits is 1 for decimal text
// (orders of ten) and 4 for hexadecimal text (a hex digit is four binary orders).
bool magnitudeIsLarge(std::string_view text, bool hex) {
    const char expChar = hex ? 'p' : 'e';
    const auto isNumDigit = [hex](char c) { return hex ? hexDigitValue(c) >= 0 : isDigit(c); };
    std::size_t i = 0;
    std::int64_t intDigits = 0;
    std::int64_t leadingFractionZeros = 0;
    bool seenSignificant = false;
    while (i < text.size() && isNumDigit(text[i])) {
        if (text[i] != '0') seenSignificant = true;
        // Leading zeros do not count: "0012" has two integer digits here.
        if (seenSignificant) ++intDigits;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isNumDigit(text[i])) {
            // Only zeros ahead of the first significant digit matter: "0.001" counts two, while
            // "1.001" counts none.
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
            // Stops growing once past 10^12, so an exponent of any length cannot overflow the
            // 64-bit integer; by then it has long outweighed the digits in ordinary text.
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    const std::int64_t unit = hex ? 4 : 1;
    // A rough order is enough, as out-of-range values lie hundreds of orders away from 1. "1e400"
    // gives 0 + 400, which is large; "0.001e-400" gives -3 - 400, which is small. In hexadecimal
    // text "10p-2000" gives 4 - 2000, also small.
    const std::int64_t lead = intDigits > 0 ? (intDigits - 1) * unit : -(leadingFractionZeros + 1) * unit;
    return lead + exponent > 0;
}

}  // namespace

// Works on the bytes from p_ up to end_ and compares with end_ before it reads, since a
// string_view has no terminating zero. It keeps pointers into the text and no copy, so the text
// must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool parseDocument(JsonValue& out) {
        skipSpace();
        if (p_ == end_) return false;
        if (!parseValue(out, 0)) return false;
        // Only white space may follow the value, so "1 2" fails here. At that point out already
        // holds the 1, which is why parseJson hands in a local value.
        skipSpace();
        return p_ == end_;
    }

private:
    const char* p_;
    const char* end_;

    void skipSpace() {
        while (p_ != end_ && isSpaceByte(*p_)) ++p_;
    }

    // The first byte alone decides the kind, so nothing is ever read twice by two kinds. depth is
    // the number of arrays and objects around the value; text such as "+1" or ".5" matches no case
    // and fails.
    bool parseValue(JsonValue& out, std::size_t depth) {
        skipSpace();
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '"') {
            // Resets out first, because parseString appends to string_ and does not clear it.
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

    // Checks no byte after the word: "nullx" passes here and fails in the caller, which finds the
    // x where it expects a comma, a closing bracket or the end.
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
            // from_chars takes no "0x" prefix in its hexadecimal format, so it starts behind it:
            // "0x1p4" is read from "1p4" and gives 16.
            const char* digits = start + 2;
            const bool hasDigit = hexDigitValue(digits[0]) >= 0 ||
                                  (digits[0] == '.' && end_ - digits >= 2 && hexDigitValue(digits[1]) >= 0);
            // Without a hex digit after the x, the decimal branch reads just the "0" and stops at
            // the x, which then fails in the caller as an unexpected byte.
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
            // No sign, no leading point: from_chars itself would accept "inf" and "nan" here, which
            // strtod also accepts and which fail below as non-finite.
            auto r = std::from_chars(start, end_, value, std::chars_format::general);
            // Out of range still means that a number was matched, so it passes on; whether it is
            // rejected or becomes zero is settled below.
            if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return false;
            stop = r.ptr;
            ec = r.ec;
        }
        if (stop == start) return false;
        if (ec == std::errc::result_out_of_range) {
            const char* body = hex ? start + 2 : start;
            if (magnitudeIsLarge(std::string_view(body, static_cast<std::size_t>(stop - body)), hex)) return false;
            // from_chars leaves value unchanged when the result is out of range, so the zero has
            // to be set here.
            value = 0.0;  // underflow: the C library yields zero (of the text's sign)
        }
        if (!std::isfinite(value)) return false;
        // The minus was consumed by hand above, so it is applied here; "-0" keeps its sign as
        // negative zero. The cursor moves only once the number is accepted.
        out = JsonValue(negative ? -value : value);
        p_ = stop;
        return true;
    }

    // Three bytes are the longest form needed, as four hex digits reach no further than 0xFFFF.
    // For 0x20AC the last branch gives E2 82 AC.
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
            // Everything up to the next quotation mark or backslash is taken unchanged, including
            // line breaks and bytes above 0x7F.
            s.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // backslash
            if (p_ == end_) return false;
            // Moves past the escape letter as well, so that the case for 'u' finds its four digits
            // from p_[0] on.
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
                        // The most significant digit comes first: "0041" builds up 0, 0, 4 and
                        // then 65, the letter A.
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
        // The outermost array arrives with depth 1, so exactly kMaxJsonDepth levels are allowed.
        // The bound keeps deeply nested text from exhausting the call stack, and objects count
        // towards the same depth.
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
            // After a comma a further element is required: in "[1,]" parseValue meets the closing
            // bracket and fails.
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
            // Runs again after each comma, so "{\"a\":1,}" fails here on the closing brace.
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            // Keys go through the string reader too, so a key spelled with escapes equals the same
            // key written plainly.
            if (!parseString(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            JsonValue element;
            if (!parseValue(element, depth)) return false;
            (*result.object_)[std::move(key)] = std::move(element);  // a repeated key: the last one wins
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

// Parses into a local value and moves it out only on success, so the caller's value is unchanged
// when false is returned.
bool parseJson(std::string_view text, JsonValue& value) {
    JsonParser parser(text);
    JsonValue result;
    if (!parser.parseDocument(result)) return false;
    value = std::move(result);
    return true;
}

// ---- writers ----

std::string escapeJsonString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (const char ch : s) {
        // Compared as a signed char, a byte from 0x80 up would be below 0x20 and turn into a
        // space, which would destroy UTF-8 text.
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            // Control bytes without a short escape above become a space, so they do not come back
            // when the text is read again.
            default: out.push_back(b < 0x20 ? ' ' : ch); break;
        }
    }
    return out;
}

void appendJsonFloat(std::string& out, float value) {
    const double d = value;
    if (std::isnan(d)) {
        out += std::signbit(d) ? "-nan" : "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // to_chars is locale-independent and rounds exactly like C's "%.4f". The largest float needs 39
    // integer digits, a sign, a point and four decimals.
    char buf[64];
    // Four fixed decimals bound what survives saving: 0.1f is written as 0.1000, and 0.00003 as
    // 0.0000, which reads back as zero. to_chars adds no terminating zero, hence the append up to
    // r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 4);
    out.append(buf, r.ptr);
}

std::string formatJsonFloat(float value) {
    std::string s;
    appendJsonFloat(s, value);
    return s;
}

namespace {

// Appends "name":value pieces with the separating commas.
class ObjectWriter {
public:
    // The opening brace is written at once, but there is no destructor to write the closing one:
    // each writer needs its own call to close.
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void boolean(const char* name, bool v) {
        key(name);
        out_ += v ? "true" : "false";
    }
    void integer(const char* name, int v) {
        key(name);
        out_ += std::to_string(v);
    }
    void number(const char* name, float v) {
        key(name);
        appendJsonFloat(out_, v);
    }
    // Opens a nested value: the caller writes it into out() and the writer goes on after it.
    std::string& raw(const char* name) {
        key(name);
        return out_;
    }
    void close() { out_.push_back('}'); }

private:
    void key(const char* name) {
        // The comma goes in front of each name but the first, so none is left behind the last
        // member.
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        // Names are not escaped, so they must be plain literals without quotation marks or
        // backslashes.
        out_ += name;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace

// All writers here append to the same string, so nesting rests on the order of calls alone: a band
// or group has to be closed before the top writer starts its next member.
std::string writeConfigJson(const MasteringConfig& config) {
    std::string out;
    out.reserve(2048);
    ObjectWriter top(out);
    top.boolean("eqEnabled", config.eqEnabled);

    std::string& eq = top.raw("eq");
    eq.push_back('[');
    // bandCount is a number in the record and may exceed the array; the cut keeps the loop inside
    // bands.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(config.bandCount, kMaxEqBands));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) eq.push_back(',');
        const EqBand& b = config.bands[i];
        ObjectWriter band(eq);
        band.integer("type", static_cast<int>(b.type));
        band.number("frequency", b.frequency);
        band.number("gainDb", b.gainDb);
        band.number("q", b.q);
        band.integer("slope", static_cast<int>(b.slope));
        band.boolean("enabled", b.enabled);
        band.close();
    }
    eq.push_back(']');

    {
        const CompressorSettings& k = config.compressor;
        // The top writer has just written the key and colon, and this writer's constructor puts
        // its brace straight behind them.
        ObjectWriter w(top.raw("compressor"));
        w.boolean("enabled", k.enabled);
        w.number("thresholdDb", k.thresholdDb);
        w.number("ratio", k.ratio);
        w.number("kneeDb", k.kneeDb);
        w.number("attackSec", k.attackSec);
        w.number("releaseSec", k.releaseSec);
        w.number("makeupGainDb", k.makeupGainDb);
        w.number("parallelMixPct", k.parallelMixPct);
        w.close();
    }
    {
        const ColorSettings& c = config.color;
        ObjectWriter w(top.raw("color"));
        w.boolean("enabled", c.enabled);
        // Written as a number; readConfigJson limits it to 0 to 3 when it comes back.
        w.integer("mode", static_cast<int>(c.mode));
        w.number("driveDb", c.driveDb);
        w.number("bodyFreq", c.bodyFreq);
        w.number("bodyPct", c.bodyPct);
        w.number("smartBassPct", c.smartBassPct);
        w.number("warmthFreq", c.warmthFreq);
        w.number("warmthPct", c.warmthPct);
        w.number("harmonicsFreq", c.harmonicsFreq);
        w.number("harmonicsPct", c.harmonicsPct);
        w.number("airFreq", c.airFreq);
        w.number("airPct", c.airPct);
        w.number("aiHighRepairPct", c.aiHighRepairPct);
        w.number("velvetTreblePct", c.velvetTreblePct);
        w.number("godParticlesPct", c.godParticlesPct);
        w.number("vocalTicklePct", c.vocalTicklePct);
        w.number("vocalPresencePct", c.vocalPresencePct);
        w.number("midProjectionPct", c.midProjectionPct);
        w.number("stereoMidPct", c.stereoMidPct);
        w.number("mixPct", c.mixPct);
        w.close();
    }
    {
        const WidthSettings& s = config.width;
        ObjectWriter w(top.raw("width"));
        w.boolean("enabled", s.enabled);
        w.boolean("monoBass", s.monoBass);
        w.number("mixPct", s.mixPct);
        w.number("widthPct", s.widthPct);
        w.number("lowWidthPct", s.lowWidthPct);
        w.number("lowMidWidthPct", s.lowMidWidthPct);
        w.number("midWidthPct", s.midWidthPct);
        w.number("highWidthPct", s.highWidthPct);
        w.number("sourceProtectPct", s.sourceProtectPct);
        w.number("monoBassFreq", s.monoBassFreq);
        w.number("sideToneDb", s.sideToneDb);
        w.close();
    }
    {
        // The order of members is free for the reader, which looks each one up by name; only the
        // names have to stay the same in both functions.
        const OutputSettings& o = config.output;
        ObjectWriter w(top.raw("output"));
        w.number("inputGainDb", o.inputGainDb);
        w.number("outputGainDb", o.outputGainDb);
        w.number("limiterCeilingDb", o.limiterCeilingDb);
        w.number("limiterDriveDb", o.limiterDriveDb);
        w.boolean("limiterEnabled", o.limiterEnabled);
        w.boolean("punchProtect", o.punchProtect);
        w.boolean("bypass", o.bypass);
        w.close();
    }
    top.close();
    return out;
}

// ---- configuration reader ----

namespace {

// A JSON number as a small integer: clamped into lo ... hi first and then truncated toward zero, so
// that values far outside the field's range never reach an undefined conversion. NaN (possible only
// in values built by code) gives the fallback.
int clampedInteger(double v, int lo, int hi, int fallback) {
    if (std::isnan(v)) return fallback;
    // With limits 0 and 5, 2.9 gives 2, 5.9 is first clamped to 5, -0.5 gives 0 and 1e300 gives 5.
    return static_cast<int>(std::trunc(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi))));
}

// A missing member leaves the field alone, and the field's present value is also passed as the
// fallback.
void readBool(const JsonValue& group, const char* name, bool& field) {
    if (const JsonValue* v = group.member(name)) field = v->asBool(field);
}

// asFloat returns its fallback for anything but a number, so a string or null here keeps the
// present value just as a missing member does.
void readFloat(const JsonValue& group, const char* name, float& field) {
    if (const JsonValue* v = group.member(name)) field = v->asFloat(field);
}

EqBand readBand(const JsonValue& element) {
    EqBand band;  // fixed defaults, not the base's band
    // An element that is not an object still fills its place with a default band, so the bands
    // after it keep their positions.
    if (!element.isObject()) return band;
    if (const JsonValue* v = element.member("type"))
        band.type = static_cast<EqBandType>(clampedInteger(v->asNumber(2.0), 0, 5, 2));
    readFloat(element, "frequency", band.frequency);
    readFloat(element, "gainDb", band.gainDb);
    readFloat(element, "q", band.q);
    // Clamped into the byte's range; normalisation then maps anything but 12/24/36/48 to 12.
    if (const JsonValue* v = element.member("slope"))
        band.slope = static_cast<std::uint8_t>(clampedInteger(v->asNumber(12.0), 0, 255, 12));
    readBool(element, "enabled", band.enabled);
    return band;
}

}  // namespace

// Members that are missing keep the base's values, and so does a group that is not an object. The
// result passes through normalizeConfig on both ways out, so even a value that is no object
// returns a normalised base.
MasteringConfig readConfigJson(const JsonValue& value, const MasteringConfig& base) {
    MasteringConfig c = base;
    if (!value.isObject()) return normalizeConfig(c);

    readBool(value, "eqEnabled", c.eqEnabled);

    // The array replaces the base's band list as a whole and is not merged with it. An empty array
    // gives zero bands, a missing "eq" keeps the base's bands, and elements beyond kMaxEqBands are
    // dropped.
    if (const JsonValue* eq = value.member("eq"); eq && eq->isArray()) {
        const auto& items = eq->items();
        const std::size_t count = std::min(items.size(), kMaxEqBands);
        c.bandCount = count;
        for (std::size_t i = 0; i < count; ++i) c.bands[i] = readBand(items[i]);
    }

    // The fields are taken over without range checks of their own; a partly filled group changes
    // just the settings it names.
    if (const JsonValue* g = value.member("compressor"); g && g->isObject()) {
        CompressorSettings& k = c.compressor;
        readBool(*g, "enabled", k.enabled);
        readFloat(*g, "thresholdDb", k.thresholdDb);
        readFloat(*g, "ratio", k.ratio);
        readFloat(*g, "kneeDb", k.kneeDb);
        readFloat(*g, "attackSec", k.attackSec);
        readFloat(*g, "releaseSec", k.releaseSec);
        readFloat(*g, "makeupGainDb", k.makeupGainDb);
        readFloat(*g, "parallelMixPct", k.parallelMixPct);
    }
    if (const JsonValue* g = value.member("color"); g && g->isObject()) {
        ColorSettings& col = c.color;
        readBool(*g, "enabled", col.enabled);
        // A non-numeric mode reads as 3.
        if (const JsonValue* v = g->member("mode"))
            col.mode = static_cast<std::uint8_t>(clampedInteger(v->asNumber(3.0), 0, 3, 3));
        readFloat(*g, "driveDb", col.driveDb);
        readFloat(*g, "bodyFreq", col.bodyFreq);
        readFloat(*g, "bodyPct", col.bodyPct);
        readFloat(*g, "smartBassPct", col.smartBassPct);
        readFloat(*g, "warmthFreq", col.warmthFreq);
        readFloat(*g, "warmthPct", col.warmthPct);
        readFloat(*g, "harmonicsFreq", col.harmonicsFreq);
        readFloat(*g, "harmonicsPct", col.harmonicsPct);
        readFloat(*g, "airFreq", col.airFreq);
        readFloat(*g, "airPct", col.airPct);
        readFloat(*g, "aiHighRepairPct", col.aiHighRepairPct);
        readFloat(*g, "velvetTreblePct", col.velvetTreblePct);
        readFloat(*g, "godParticlesPct", col.godParticlesPct);
        readFloat(*g, "vocalTicklePct", col.vocalTicklePct);
        readFloat(*g, "vocalPresencePct", col.vocalPresencePct);
        readFloat(*g, "midProjectionPct", col.midProjectionPct);
        readFloat(*g, "stereoMidPct", col.stereoMidPct);
        readFloat(*g, "mixPct", col.mixPct);
    }
    if (const JsonValue* g = value.member("width"); g && g->isObject()) {
        WidthSettings& w = c.width;
        readBool(*g, "enabled", w.enabled);
        readBool(*g, "monoBass", w.monoBass);
        readFloat(*g, "mixPct", w.mixPct);
        readFloat(*g, "widthPct", w.widthPct);
        readFloat(*g, "lowWidthPct", w.lowWidthPct);
        readFloat(*g, "lowMidWidthPct", w.lowMidWidthPct);
        readFloat(*g, "midWidthPct", w.midWidthPct);
        readFloat(*g, "highWidthPct", w.highWidthPct);
        readFloat(*g, "sourceProtectPct", w.sourceProtectPct);
        readFloat(*g, "monoBassFreq", w.monoBassFreq);
        readFloat(*g, "sideToneDb", w.sideToneDb);
    }
    if (const JsonValue* g = value.member("output"); g && g->isObject()) {
        OutputSettings& o = c.output;
        readFloat(*g, "inputGainDb", o.inputGainDb);
        readFloat(*g, "outputGainDb", o.outputGainDb);
        readFloat(*g, "limiterCeilingDb", o.limiterCeilingDb);
        readFloat(*g, "limiterDriveDb", o.limiterDriveDb);
        readBool(*g, "limiterEnabled", o.limiterEnabled);
        readBool(*g, "punchProtect", o.punchProtect);
        readBool(*g, "bypass", o.bypass);
    }
    // Has to come last, so that it sees the final mix of values from the JSON and from the base.
    return normalizeConfig(c);
}

// A loose test: one known key is enough, whatever its value. {"eq":5} passes, although
// readConfigJson then ignores that member because it is no array.
bool looksLikeConfig(const JsonValue& value) {
    if (!value.isObject()) return false;
    for (const char* key : {"eq", "eqEnabled", "compressor", "color", "width", "output"})
        if (value.has(key)) return true;
    return false;
}

}  // namespace ostrel
