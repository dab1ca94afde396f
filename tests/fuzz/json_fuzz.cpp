// Fuzz target of the JSON reader and its consumers (configuration reader and writer, preset
// import). Built and run by scripts/fuzz with clang's libFuzzer. Any crash, sanitizer report or
// broken invariant below aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/eq_text.h"
#include "studio/preset_import.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Strings survive escaping and reading back, apart from the control bytes the escaper blanks.
void checkEscapeRoundTrip(const std::string& s) {
    ostrel::JsonValue back;
    require(ostrel::parseJson("\"" + ostrel::escapeJsonString(s) + "\"", back));
    std::string expected = s;
    for (char& c : expected) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') c = ' ';
    }
    require(back.asString("") == expected);
}

void visitStrings(const ostrel::JsonValue& v, int budget) {
    if (budget <= 0) return;
    if (v.isString()) checkEscapeRoundTrip(std::string(v.stringView()));
    for (const auto& item : v.items()) visitStrings(item, budget - 1);
    for (const auto& [key, item] : v.members()) {
        checkEscapeRoundTrip(key);
        visitStrings(item, budget - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ostrel::MasteringConfig base = ostrel::firstPresetConfig();

    ostrel::JsonValue value;
    if (ostrel::parseJson(text, value)) {
        visitStrings(value, 64);
        // Whatever was read normalises, writes valid JSON and reads back as a configuration.
        const ostrel::MasteringConfig config = ostrel::readConfigJson(value, base);
        require(ostrel::normalizeConfig(config) == config);
        const std::string written = ostrel::writeConfigJson(config);
        ostrel::JsonValue back;
        require(ostrel::parseJson(written, back));
        require(ostrel::looksLikeConfig(back));
        require(ostrel::writeConfigJson(ostrel::readConfigJson(back, base)).size() > 0);
        ostrel::JsonValue copy = value;  // deep copies of whatever shape
        require(copy.kind() == value.kind() && copy.size() == value.size());
    }

    std::vector<ostrel::ImportEntry> entries;
    const bool any = ostrel::parsePresetImport(text, "Fuzz", base, entries);
    require(any == !entries.empty());
    require(entries.size() <= ostrel::kMaxImportEntries);
    for (const auto& e : entries) {
        require(e.name.size() <= ostrel::kMaxPresetNameBytes);
        require(ostrel::normalizeConfig(e.config) == e.config);
    }

    // The same text as a parametric-EQ import: a result is normalised and holds at most 16 bands,
    // a refusal leaves the configuration as it was.
    ostrel::MasteringConfig eq = base;
    std::string why;
    if (ostrel::applyEqText(text, base, eq, why)) {
        require(ostrel::normalizeConfig(eq) == eq);
        require(eq.bandCount <= ostrel::kMaxEqBands);
    } else {
        require(eq == base && !why.empty());
    }
    return 0;
}
