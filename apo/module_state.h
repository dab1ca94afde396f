// State of the library, one instance per process: the server lock count of the class factory and
// the number of live objects (processing objects and proposed media types). The library may be
// unloaded only while both are zero.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel::apo {

std::atomic<std::int32_t>& serverLockCount() noexcept;
std::atomic<std::int32_t>& liveObjectCount() noexcept;

// The library's own handle: an address inside the library, stored when it is loaded and used to
// find its file during registration.
const void* moduleHandle() noexcept;

}  // namespace ostrel::apo
