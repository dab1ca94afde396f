/*
 * Turns a text of Preamp and Filter lines into an equaliser configuration. applyEqText walks the
 * lines and passes what follows a filter's colon to parseFilter, which splits it into words and
 * reads the values through a Reader. The first complaint comes back up as a plain message and gets
 * its line number in applyEqText. Bands and preamp gather in locals, and out is assigned only
 * after the whole text has been accepted. The pieces passed around are views into the caller's
 * text, so nothing here may keep one after returning.
 */
#include "config/eq_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "common/text.h"

namespace ostrel {

namespace {

// Only s is lowered, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && asciiLower(s.substr(0, prefix.size())) == prefix;
}

// Dropping '\r' lets files with CRLF line ends work, since callers split at '\n' alone.
std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        // Blanks at the end of s leave i equal to start; the test keeps that empty word out.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Accepts s only if all of it is one finite number. from_chars takes no leading plus, so it is
// removed first, and it ignores the locale: "3,2" stops at the comma and is refused.
std::optional<double> numberOf(std::string_view s) {
    double v = 0;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also reads "inf" and "nan", which the isfinite test turns away.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string formatted(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

bool isComment(std::string_view line) { return line.empty() || line.front() == '#' || line.front() == ';'; }

// Decides which words a filter must have: a bell needs Gain and Q, a shelf needs Gain, a cut needs
// neither.
enum class Kind { Bell, Shelf, ShelfWithQ, Cut, CutWithQ };

struct TypeRow {
    const char* name;
    EqBandType type;
    Kind kind;
};

// Names are lower case because parseFilter lowers the word before comparing. A low-pass removes
// the highs, so "lp" is a HighCut and "hp" a LowCut.
constexpr TypeRow kTypes[] = {
    {"pk", EqBandType::Bell, Kind::Bell},           {"ls", EqBandType::LowShelf, Kind::Shelf},
    {"lsc", EqBandType::LowShelf, Kind::ShelfWithQ}, {"hs", EqBandType::HighShelf, Kind::Shelf},
    {"hsc", EqBandType::HighShelf, Kind::ShelfWithQ}, {"lp", EqBandType::HighCut, Kind::Cut},
    {"lpq", EqBandType::HighCut, Kind::CutWithQ},    {"hp", EqBandType::LowCut, Kind::Cut},
    {"hpq", EqBandType::LowCut, Kind::CutWithQ},
};

// Stands when a shelf or cut gives no Q. It is also what shelfQ yields for a slope of 12 dB at any
// gain.
constexpr float kDefaultQ = 0.7071f;

// The ranges a configuration holds; values outside them are refused rather than clamped, so that
// an imported curve is the curve of the file or nothing.
constexpr double kMinFrequency = 20, kMaxFrequency = 20000, kMaxGain = 24, kMinQ = 0.1, kMaxQ = 24;
constexpr double kMinPreamp = -24, kMaxPreamp = 18;

// A value with its unit: the words after a key ("105 Hz", "1.2 kHz", "-3.2 dB", "0.70").
struct Reader {
    // A reference, so the vector of words must outlive the reader.
    const std::vector<std::string_view>& w;
    // Index of the next unread word.
    std::size_t at;
    std::string& error;

    bool more() const { return at < w.size(); }
    std::string_view peek() const { return at < w.size() ? w[at] : std::string_view(); }

    // A number, then optionally one of the units (a unit glued to the number, "12dB", too). scale
    // gets the factor the unit gives (1 without one).
    bool value(const char* what, std::initializer_list<std::pair<const char*, double>> units, double& out) {
        if (!more()) {
            error = what + std::string(" has no value");
            return false;
        }
        std::string_view text = w[at++];
        double scale = 1;
        std::optional<double> v = numberOf(text);
        if (!v) {  // "12dB"
            for (const auto& [unit, factor] : units) {
                const std::size_t n = std::char_traits<char>::length(unit);
                // Units are tried in turn until the rest is a number. "1.2kHz" ends in "hz", but
                // "1.2k" is no number, so the loop goes on to "khz" and gets 1.2 times 1000. The
                // size test keeps a bare "dB" from counting as a number with a unit.
                if (text.size() > n && asciiLower(text.substr(text.size() - n)) == unit &&
                    (v = numberOf(text.substr(0, text.size() - n)))) {
                    scale = factor;
                    break;
                }
            }
            if (!v) {
                error = what + std::string(" must be a number, not ") + quoted(text);
                return false;
            }
        } else if (more()) {
            // A following word is consumed only if it is a unit; in "Fc 105 Gain 3" the word
            // "Gain" stays for the caller.
            for (const auto& [unit, factor] : units)
                if (asciiLower(peek()) == unit) {
                    scale = factor;
                    ++at;
                    break;
                }
        }
        out = *v * scale;
        return true;
    }
};

// Both ends are allowed. unit brings its own leading space (" Hz"), or is empty for Q.
bool inRange(double v, double lo, double hi, const char* what, const char* unit, std::string& error) {
    if (v >= lo && v <= hi) return true;
    error = std::string(what) + " " + formatted(v) + unit + " is outside " + formatted(lo) + " to " + formatted(hi) + unit;
    return false;
}

// The Q of a shelf of slope S (1 the steepest without overshoot, 12 dB per octave for a
// second-order shelf) and the gain it shelves by.
float shelfQ(double slopeDbPerOctave, double gainDb) {
    // Must not be zero, as the formula divides by it; parseFilter checks the slope first.
    const double s = slopeDbPerOctave / 12.0;
    const double a = std::pow(10.0, gainDb / 40.0);
    // a + 1/a is the same for a boost and an equal cut, so both get the same Q. A slope of 6 dB
    // with 12 dB gain gives s = 0.5 and a = 1.995, hence 1 / sqrt(2.496 + 2), about 0.47.
    return static_cast<float>(1.0 / std::sqrt((a + 1.0 / a) * (1.0 / s - 1.0) + 2.0));
}

// One "Filter N: ..." line; nullopt for an OFF filter.
bool parseFilter(std::string_view rest, std::optional<EqBand>& band, std::string& error) {
    // An empty band together with a true result is how the caller recognises an OFF filter.
    band.reset();
    const std::vector<std::string_view> w = words(rest);
    if (w.empty()) {
        error = "the filter says neither ON nor OFF";
        return false;
    }
    const std::string state = asciiLower(w[0]);
    if (state == "off") return true;  // a switched-off filter changes nothing
    if (state != "on") {
        error = "the filter must be ON or OFF, not " + quoted(w[0]);
        return false;
    }
    if (w.size() < 2) {
        error = "the filter has no type";
        return false;
    }
    const std::string typeName = asciiLower(w[1]);
    const TypeRow* row = nullptr;
    for (const TypeRow& t : kTypes)
        if (typeName == t.name) row = &t;
    if (!row) {
        error = "unknown filter type " + quoted(w[1]) + " (known: PK, LS, LSC, HS, HSC, LP, LPQ, HP, HPQ)";
        return false;
    }
    Reader r{w, 2, error};
    std::optional<double> slope, fc, gain, q;
    // A slope may follow the type: "LS 6dB", "HP 24 dB".
    if (const std::string next = asciiLower(r.peek()); r.more() && next != "fc" && next != "gain" && next != "q") {
        double v = 0;
        // Any word here other than a key is taken for a slope, so a stray word is reported as a
        // bad slope.
        if (!r.value("the slope", {{"db", 1.0}}, v)) return false;
        slope = v;
    }
    // Keys may come in any order, each at most once.
    while (r.more()) {
        const std::string key = asciiLower(r.w[r.at++]);
        double v = 0;
        if (key == "fc") {
            if (fc) return error = "Fc given twice", false;
            if (!r.value("Fc", {{"hz", 1.0}, {"khz", 1000.0}}, v)) return false;
            fc = v;
        } else if (key == "gain") {
            if (gain) return error = "Gain given twice", false;
            if (!r.value("Gain", {{"db", 1.0}}, v)) return false;
            gain = v;
        } else if (key == "q") {
            if (q) return error = "Q given twice", false;
            if (!r.value("Q", {}, v)) return false;
            q = v;
        } else {
            error = "unknown word " + quoted(r.w[r.at - 1]) + " (a filter has Fc, Gain and Q)";
            return false;
        }
    }
    if (!fc) return error = "the filter has no Fc", false;
    if (!inRange(*fc, kMinFrequency, kMaxFrequency, "Fc", " Hz", error)) return false;

    EqBand b{};
    b.type = row->type;
    b.enabled = true;
    b.frequency = static_cast<float>(*fc);
    b.slope = 12;
    b.q = kDefaultQ;
    b.gainDb = 0.0f;
    const bool cut = row->kind == Kind::Cut || row->kind == Kind::CutWithQ;
    // Gain on a cut is read but not used; gainDb stays 0.
    if (!cut) {
        if (!gain) return error = "the filter has no Gain", false;
        if (!inRange(*gain, -kMaxGain, kMaxGain, "Gain", " dB", error)) return false;
        b.gainDb = static_cast<float>(*gain);
    }
    if (row->kind == Kind::Bell && !q) return error = "a PK filter needs a Q", false;
    if (q) {
        if (!inRange(*q, kMinQ, kMaxQ, "Q", "", error)) return false;
        b.q = static_cast<float>(*q);
    }
    if (slope) {
        if (cut) {
            // Exact comparison is fine for these small whole numbers, and they fit the uint8_t
            // below.
            if (*slope != 12 && *slope != 24 && *slope != 36 && *slope != 48) {
                error = "the slope of a cut must be 12, 24, 36 or 48 dB, not " + formatted(*slope);
                return false;
            }
            b.slope = static_cast<std::uint8_t>(*slope);
        } else if (row->kind == Kind::Bell) {
            error = "a PK filter takes no slope";
            return false;
        } else {
            if (!(*slope > 0 && *slope <= 12)) {
                error = "the slope of a shelf must be above 0 and at most 12 dB, not " + formatted(*slope);
                return false;
            }
            if (q) {
                error = "a shelf takes a slope or a Q, not both";
                return false;
            }
            // gain is set here, since a shelf without one was refused above. Very gentle slopes
            // fall below the lowest Q and are raised to it: 0.1 dB at 0 dB gain gives about 0.065,
            // which becomes 0.1.
            b.q = std::max(static_cast<float>(kMinQ), shelfQ(*slope, *gain));
        }
    }
    band = b;
    return true;
}

}  // namespace

// Looks no further than the first meaningful line, so applyEqText may still refuse a text that
// passes.
bool looksLikeEqText(std::string_view text) {
    // A UTF-8 byte order mark would otherwise hide the first keyword.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        if (!isComment(line)) return startsWithNoCase(line, "preamp:") || startsWithNoCase(line, "filter");
        // Without this, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

bool applyEqText(std::string_view text, const MasteringConfig& base, MasteringConfig& out, std::string& error) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<EqBand> bands;
    std::optional<double> preamp;
    std::size_t lineNumber = 0;
    bool any = false;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // The line is removed before any continue, so every pass makes progress.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (isComment(line)) continue;
        std::string why;
        const auto refuse = [&](const std::string& what) {
            error = "line " + std::to_string(lineNumber) + ": " + what;
            return false;
        };
        if (startsWithNoCase(line, "preamp:")) {
            if (preamp) return refuse("a second Preamp line");
            const std::vector<std::string_view> w = words(line.substr(7));
            Reader r{w, 0, why};
            double v = 0;
            if (!r.value("the preamp", {{"db", 1.0}}, v)) return refuse(why);
            if (r.more()) return refuse("unexpected " + quoted(r.peek()) + " after the preamp");
            if (!inRange(v, kMinPreamp, kMaxPreamp, "the preamp", " dB", why)) return refuse(why);
            preamp = v;
            any = true;
            continue;
        }
        if (startsWithNoCase(line, "filter")) {
            // "Filter 3: ..." or "Filter: ...".
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return refuse("a filter line needs a colon: \"Filter 1: ON PK ...\"");
            // The line starts with the six letters of "filter", so colon is at least 6 and the
            // subtraction cannot wrap. The label's number is only checked; bands keep the order of
            // the lines.
            const std::string_view label = trimmed(line.substr(6, colon - 6));
            if (!label.empty() && !numberOf(label)) return refuse("unexpected " + quoted(label) + " after \"Filter\"");
            std::optional<EqBand> band;
            if (!parseFilter(line.substr(colon + 1), band, why)) return refuse(why);
            if (band) bands.push_back(*band);
            // Set for OFF filters too, so a text holding only those is accepted and gives no
            // bands.
            any = true;
            continue;
        }
        return refuse("not a Preamp or Filter line: " + quoted(line.substr(0, 40)));
    }
    if (!any) {
        error = "no Preamp or Filter line";
        return false;
    }
    if (bands.size() > kMaxEqBands) {
        error = "the file holds " + std::to_string(bands.size()) + " filters that are on; at most " +
                std::to_string(kMaxEqBands) + " fit";
        return false;
    }
    // Working on a copy lets base and out be the same object.
    MasteringConfig config = base;
    config.eqEnabled = true;
    config.bandCount = bands.size();
    // Slots past the last filter get the default bands, so none of base's bands linger there.
    for (std::size_t i = 0; i < kMaxEqBands; ++i) config.bands[i] = i < bands.size() ? bands[i] : defaultConfig().bands[i];
    config.output.inputGainDb = static_cast<float>(preamp.value_or(0.0));
    out = normalizeConfig(config);
    return true;
}

}  // namespace ostrel
