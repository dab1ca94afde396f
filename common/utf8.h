// Text handed to a transport that requires valid UTF-8 (the page's WebSocket, file names).
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// A copy of text in which every ill-formed UTF-8 sequence (a stray continuation byte, a sequence cut
// short, an overlong form, an encoded surrogate, a value above U+10FFFF) is replaced by U+FFFD, one
// replacement per maximal ill-formed subpart, as the Unicode standard recommends. Valid text comes back
// unchanged.
std::string makeValidUtf8(std::string_view text);

// True when text is well-formed UTF-8 (no replacement would be needed).
bool isValidUtf8(std::string_view text);

}  // namespace ostrel
