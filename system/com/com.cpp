/*
 * Turns GUIDs into text and back and renders result codes for messages. Parsing checks the length
 * and the dashes first, which is what lets readHex index the text without bounds checks of its
 * own. A bad digit in any field makes parseGuid return no value, never a partly filled GUID.
 */
#include "system/com/com.h"

#include <cstdio>

namespace ostrel::system {

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readHex(std::string_view text, std::size_t pos, std::size_t digits, std::uint64_t& out) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hexValue(text[pos + i]);
        if (d < 0) return false;
        // Four bits per digit, high digit first: "1F" goes 1, then 1 * 16 + 15 = 31.
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}

}  // namespace

std::optional<GUID> parseGuid(std::string_view text) noexcept {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    // Text with just one brace has 37 characters and is refused here.
    if (text.size() != 36) return std::nullopt;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    GUID g{};
    std::uint64_t v = 0;
    if (!readHex(text, 0, 8, v)) return std::nullopt;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!readHex(text, 9, 4, v)) return std::nullopt;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!readHex(text, 14, 4, v)) return std::nullopt;
    g.Data3 = static_cast<std::uint16_t>(v);
    // The first two bytes sit in the fourth group; the jump from 21 to 24 skips the dash at 23.
    const std::size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, bytePos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

std::string formatGuid(const GUID& g) {
    // 38 characters and the terminating null.
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::string(buf, 38);
}

std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace ostrel::system
