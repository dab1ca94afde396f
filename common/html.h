// Text placed into HTML pages the programs write (the studio's redirect page, the renderer's report).
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// text with &, <, > and " replaced by their character references, safe in element content and in
// double-quoted attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace ostrel
