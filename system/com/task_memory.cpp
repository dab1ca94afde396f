// Task memory on Linux: both sides of a COM boundary use the process's C heap, so a block from any
// module can be freed by any other.
#include <cstdlib>

#include "system/com/com.h"

namespace ostrel::system {

void* CoTaskMemAlloc(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(void* block) noexcept { std::free(block); }

}  // namespace ostrel::system
