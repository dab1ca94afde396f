// The processing object's trace log: one line per event, appended to "apo_trace.log" in the product
// data folder. Opens, writes and closes the file per event; never used on the real-time path.
#pragma once

#include <cstdint>

#include "system/com/com.h"

namespace ostrel::apo {

// Appends "[pid=%lu exe=%s] %s hr=0x%08lX ch=%u sr=%.0f\r\n" (with " (detail)" before the line end
// when detail is not empty). A missing folder, an unopenable file or a file that this process's user
// does not own loses the line silently; a missing file is created writable by its creator only.
void traceEvent(const char* event, system::HRESULT hr, std::uint32_t channels, double rate,
                const char* detail = nullptr) noexcept;

}  // namespace ostrel::apo
