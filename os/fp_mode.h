// Floating-point mode of the calling thread: flush-to-zero and denormals-are-zero for the span of an
// audio callback, so that filter states decaying on silence never reach the slow subnormal path.
// The caller's mode is restored on destruction.
#pragma once

#if defined(__SSE__) || defined(_M_X64) || defined(_M_IX86)
#include <xmmintrin.h>
#define OSTREL_FP_MODE_SSE 1
#endif

namespace ostrel::os {

class ScopedFlushDenormals {
public:
    ScopedFlushDenormals() noexcept {
#if defined(OSTREL_FP_MODE_SSE)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved_));
        const unsigned long long withFz = saved_ | (1ull << 24);
        __asm__ __volatile__("msr fpcr, %0" : : "r"(withFz));
#endif
    }
    ~ScopedFlushDenormals() {
#if defined(OSTREL_FP_MODE_SSE)
        _mm_setcsr(saved_);
#elif defined(__aarch64__)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
    }
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#if defined(OSTREL_FP_MODE_SSE)
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_ = 0;
#elif defined(__aarch64__)
    unsigned long long saved_ = 0;
#endif
};

}  // namespace ostrel::os
