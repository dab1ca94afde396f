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

}  // namespace ostrel
