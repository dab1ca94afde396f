// The text of an operating-system error code, for messages.
#pragma once

#include <string>

namespace ostrel::os {

// "No such file or directory" for the code of a failed call (errno here, GetLastError on Windows).
std::string errnoText(int code);

}  // namespace ostrel::os
