#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace ostrel {

namespace {

// Length of the well-formed sequence at text[i], or 0 when the bytes there are ill-formed; in that
// case *skip receives how many bytes form the maximal ill-formed subpart (at least 1).
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t* skip) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    *skip = 1;
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            *skip = k;
            return 0;
        }
        const std::uint8_t b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            *skip = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string makeValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t skip = 1;
        const std::size_t length = sequenceAt(text, i, &skip);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            i += skip;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t skip = 1;
        const std::size_t length = sequenceAt(text, i, &skip);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace ostrel
