// The audio side of an endpoint (mixing three client streams, the real processing object with
// telemetry, the clamp) allocates nothing, takes no lock and makes no system call: it runs on a
// thread where every system call traps (seccomp) and every allocation is counted, while the control
// side detaches a stream and retracts and republishes the chain between periods.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

#include "apo/apo.h"
#include "audio_host/effect_chain.h"
#include "audio_host/endpoint.h"
#include "config/config.h"
#include "os/fp_mode.h"
#include "shared_state/shared_state.h"
#include "tests/support/counting_allocator.h"
#include "tests/audio_host/host_support.h"

namespace ostrel::host_test {
namespace {

using namespace ostrel::os;
using namespace ostrel::system;
namespace proto = system::audio_protocol;

std::atomic<bool> gTrapping{false};
std::atomic<long> gSyscalls{0};
std::atomic<long> gLastSyscall{-1};

[[maybe_unused]] void onSigsys(int, siginfo_t* info, void* context) {
    if (gTrapping.load(std::memory_order_relaxed)) {
        gSyscalls.fetch_add(1, std::memory_order_relaxed);
        gLastSyscall.store(info->si_syscall, std::memory_order_relaxed);
    }
    // The call did not happen; it fails as unknown.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// From here on, every system call of this thread but returning from a signal and ending the thread
// raises SIGSYS instead of running.
[[maybe_unused]] bool trapSystemCallsOfThisThread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(RealtimeTest, RenderPeriodAllocatesLocksAndCallsNothing) {
#if !OSTREL_COUNT_ALLOCATIONS || !defined(__x86_64__)
    GTEST_SKIP() << "needs the counting allocator (not in sanitizer builds) and x86-64 seccomp";
#else
    TempRoot root;
    ASSERT_TRUE(registerApoLibrary(OSTREL_APO_LIBRARY_PATH));
    SharedStateHandle block{};
    const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
    ASSERT_TRUE(openSharedState(block, true, &record));
    setTelemetryRequested(block, true);

    audio_host::MixFormat format;
    audio_host::Endpoint endpoint(format, format.periodFrames);
    std::vector<std::string> log;
    auto chain = audio_host::EffectChain::build({apo::kOstrelProApoClsid}, format, format.periodFrames, "{test}",
                                                [&](const std::string& line) { log.push_back(line); });
    ASSERT_EQ(chain->size(), 1u) << (log.empty() ? "" : log.front());
    endpoint.publishChain(chain.get());

    constexpr std::uint32_t kCapacity = 4800;
    std::vector<std::vector<std::uint64_t>> memory;
    std::vector<proto::RingHeader*> rings;
    for (int s = 0; s < 3; ++s) {
        memory.emplace_back(proto::ringBytes(2, kCapacity) / 8 + 1, 0);
        auto* ring = reinterpret_cast<proto::RingHeader*>(memory.back().data());
        ring->channels = 2;
        ring->capacityFrames = kCapacity;
        ring->started = 1;
        auto* samples = reinterpret_cast<float*>(reinterpret_cast<char*>(ring) + proto::kRingDataOffset);
        for (std::uint32_t i = 0; i < kCapacity * 2; ++i) samples[i] = 0.1f * static_cast<float>((i * (s + 3)) % 17) - 0.8f;
        rings.push_back(ring);
        ASSERT_EQ(endpoint.attachStream(ring, kCapacity), s);
    }
    std::vector<float> out(std::size_t{format.periodFrames} * 2);
    const std::uint64_t telemetryBefore = std::atomic_ref<std::uint64_t>(block.view->telemetrySeq).load();

    struct sigaction action {};
    action.sa_sigaction = onSigsys;
    action.sa_flags = SA_SIGINFO;
    ASSERT_EQ(::sigaction(SIGSYS, &action, nullptr), 0);

    bool trapped = false;
    float peak = 0;
    std::thread audio([&] {
        if (!trapSystemCallsOfThisThread()) return;
        trapped = true;
        ScopedFlushDenormals flush;
        gTrapping = true;
        // The processing object's block watcher wakes on a thread of its own; only this one counts.
        tMeasuredThread = true;
        gMeasuredThreadsOnly = true;
        gAllocations = 0;
        gCounting = true;
        for (int i = 0; i < 300; ++i) {
            for (auto* ring : rings) {
                std::atomic_ref<std::uint64_t>(ring->writtenFrames)
                    .store(std::uint64_t{format.periodFrames} * static_cast<std::uint64_t>(i + 2));
            }
            if (i == 100) endpoint.detachStream(1);
            if (i == 150) endpoint.publishChain(nullptr);
            if (i == 170) endpoint.publishChain(chain.get());
            endpoint.renderPeriod(out.data(), format.periodFrames);
            for (float x : out) peak = std::max(peak, std::fabs(x));
        }
        gCounting = false;
        gTrapping = false;
    });
    audio.join();
    ASSERT_TRUE(trapped) << "seccomp is not available";
    EXPECT_EQ(gSyscalls.load(), 0) << "last system call " << gLastSyscall.load();
    EXPECT_EQ(gAllocations.load(), 0);
    EXPECT_TRUE(endpoint.streamReleased(1));
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
    // Every period but the 20 without the chain published telemetry: the object really ran.
    EXPECT_EQ(std::atomic_ref<std::uint64_t>(block.view->telemetrySeq).load(), telemetryBefore + 2 * 280);

    endpoint.publishChain(nullptr);
    chain.reset();
    closeSharedState(block);
#endif
}

}  // namespace
}  // namespace ostrel::host_test
