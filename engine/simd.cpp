#include "engine/simd.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace ostrel::simd {

namespace {

constexpr std::uint8_t kUndecided = 0xff;
std::atomic<std::uint8_t> g_isa{kUndecided};

Isa processChoice() { return isaFor(std::getenv("OSTREL_SIMD"), processorIsa()); }

// Decides before main, so the audio path only ever reads the stored choice.
[[maybe_unused]] const Isa g_decidedAtLoad = activeIsa();

}  // namespace

Isa processorIsa() {
#if defined(__x86_64__) || defined(__i386__)
    // The processor's features as the runtime library reads them; AVX-512 counts only where the
    // operating system saves the wide registers, which the library checks as well.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Isa::Avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
    return Isa::Baseline;
}

Isa isaFor(const char* environmentValue, Isa best) {
    const std::string_view value = environmentValue != nullptr ? environmentValue : "";
    if (value == "baseline") return Isa::Baseline;
    if (value == "avx2") return best < Isa::Avx2 ? best : Isa::Avx2;
    return best;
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
    const Isa best = processorIsa();
    const Isa chosen = isa > best ? best : isa;
    g_isa.store(static_cast<std::uint8_t>(chosen), std::memory_order_relaxed);
    return chosen;
}


}  // namespace ostrel::simd
