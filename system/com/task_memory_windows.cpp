// Task memory on Windows: ole32's allocator, the one the audio engine frees with.
#include "system/com/com.h"

#include <objbase.h>

namespace ostrel::system {

void* CoTaskMemAlloc(std::size_t bytes) noexcept { return ::CoTaskMemAlloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(void* block) noexcept { ::CoTaskMemFree(block); }

}  // namespace ostrel::system
