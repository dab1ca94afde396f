/*
 * Turns an errno value into the C library's message for it.
 */
#include "os/error_text.h"

#include <cstring>

namespace ostrel::os {

std::string errnoText(int code) { return std::strerror(code); }

}  // namespace ostrel::os
