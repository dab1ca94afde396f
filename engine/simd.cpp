#include "engine/simd.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace ostrel::simd {

namespace {

constexpr std::uint8_t kUndecided = 0xff;
std::atomic<std::uint8_t> g_isa{kUndecided};

Isa processChoice() { return isaFor(std::getenv("OSTREL_SIMD"), processorHasAvx2()); }

// Decides before main, so the audio path only ever reads the stored choice.
[[maybe_unused]] const Isa g_decidedAtLoad = activeIsa();

}  // namespace

bool processorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

Isa isaFor(const char* environmentValue, bool hasAvx2) {
    if (environmentValue != nullptr && std::string_view(environmentValue) == "baseline") return Isa::Baseline;
    return hasAvx2 ? Isa::Avx2 : Isa::Baseline;
}

Isa activeIsa() {
    std::uint8_t value = g_isa.load(std::memory_order_relaxed);
    if (value == kUndecided) {
        // Every thread that gets here computes the same answer, so a race is harmless.
        value = static_cast<std::uint8_t>(processChoice());
        g_isa.store(value, std::memory_order_relaxed);
    }
    return static_cast<Isa>(value);
}

Isa overrideIsa(Isa isa) {
    const Isa chosen = isa == Isa::Avx2 && !processorHasAvx2() ? Isa::Baseline : isa;
    g_isa.store(static_cast<std::uint8_t>(chosen), std::memory_order_relaxed);
    return chosen;
}

void restoreIsa() { g_isa.store(static_cast<std::uint8_t>(processChoice()), std::memory_order_relaxed); }

}  // namespace ostrel::simd
