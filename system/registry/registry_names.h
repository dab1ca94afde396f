// Private to the registry implementation: UTF-8 checks and the case folding of names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::system::registry_names {

bool isValidUtf8(std::string_view s);
// Upper-case form used to compare names: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters.
std::string foldName(std::string_view utf8);

}  // namespace ostrel::system::registry_names
