// The processing object's per-buffer work on the shared state block: the unchanged-counter check
// (one acquire load), the 428-byte configuration copy when the counter moved, and the telemetry
// write after the buffer. Runs against a block in a throw-away system root.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "shared_state/shared_state.h"
#include "tests/shared_state/temp_system.h"

using namespace ostrel;

namespace {

// The handle is declared after the temporary system and closed in the destructor body, so the
// block is closed before its root goes away. If opening fails, the constructor throws: the
// destructor body does not run, but the members are still destroyed.
struct OpenBlock {
    fixtures::TempSystem sys;
    SharedStateHandle handle;
    OpenBlock() {
        const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
        if (!openSharedState(handle, true, &record)) throw std::runtime_error("cannot open the shared state block");
    }
    ~OpenBlock() { closeSharedState(handle); }
};

// Nothing writes to the block during the loop, so the counter keeps the value taken beforehand and
// the comparison stays on the unchanged path.
void BM_UnchangedConfigCheck(benchmark::State& state) {
    OpenBlock block;
    const std::uint64_t applied = currentConfigSeq(block.handle);
    for (auto _ : state) {
        const bool changed = currentConfigSeq(block.handle) != applied;
        benchmark::DoNotOptimize(changed);
    }
}
BENCHMARK(BM_UnchangedConfigCheck);

// This benchmark starts no writer, so it measures the read without contention. The byte count
// turns the time into a copy rate for whole records.
void BM_ReadConfigRecord(benchmark::State& state) {
    OpenBlock block;
    SharedConfigRecord record;
    std::uint64_t seq = 0;
    for (auto _ : state) {
        const bool ok = readConfigRecord(block.handle, 1, record, &seq);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof record));
}
BENCHMARK(BM_ReadConfigRecord);

// The conversion to a record is done once up front; only the publishing is timed.
void BM_WriteConfigRecord(benchmark::State& state) {
    OpenBlock block;
    const SharedConfigRecord record = toSharedRecord(firstPresetConfig());
    for (auto _ : state) writeConfigRecord(block.handle, record);
}
BENCHMARK(BM_WriteConfigRecord);

// The argument goes straight into spectrumValid, giving one run with the flag clear and one with
// it set on an otherwise identical snapshot.
void BM_WriteTelemetry(benchmark::State& state) {
    OpenBlock block;
    TelemetrySnapshot snapshot;
    snapshot.apoActive = 1;
    snapshot.spectrumValid = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state) writeTelemetry(block.handle, snapshot);
}
BENCHMARK(BM_WriteTelemetry)->Arg(0)->Arg(1)->ArgName("spectrumValid");

void BM_ReadTelemetry(benchmark::State& state) {
    OpenBlock block;
    TelemetrySnapshot snapshot;
    for (auto _ : state) {
        const bool ok = readTelemetry(block.handle, 4, snapshot);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_ReadTelemetry);

}  // namespace

BENCHMARK_MAIN();
