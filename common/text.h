// Small text helpers that every program may use.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// text with the ASCII capitals A-Z made small (every other byte unchanged, so UTF-8 stays intact).
inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The digits of hexadecimal numbers, in small letters and in capitals.
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// text percent-encoded as in URIs: every byte but the unreserved characters (A-Z, a-z, 0-9, "-",
// ".", "_", "~") and those in alsoKeep as "%" and two capital hexadecimal digits.
inline std::string percentEncode(std::string_view text, std::string_view alsoKeep = {}) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || alsoKeep.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHexDigitsUpper[byte >> 4]);
            out.push_back(kHexDigitsUpper[byte & 15u]);
        }
    }
    return out;
}

}  // namespace ostrel
