// Reading 2 MiB documents (the largest importable preset file) of typical shapes, and the
// configuration object's writer and reader.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "studio/preset_import.h"

namespace {

// Upper size for the built documents. Each builder stops its loop short of this so that the
// closing text still fits.
constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

// Each pass adds 18 bytes, and the loop stops at 2097145. The final "0" follows the last comma,
// because the parser rejects a comma before the bracket, and the text ends at 2097147 bytes, five
// under the limit.
std::string numbersDocument() {
    std::string s = "[";
    while (s.size() < kTwoMiB - 16) s += "1234.5678,-0.0070,";
    return s + "0]";
}

std::string presetsDocument() {
    const std::string entry = "{\"name\":\"Preset \\u00e9 \\\"x\\\"\",\"config\":" +
                              ostrel::writeConfigJson(ostrel::firstPresetConfig()) + "},";
    std::string s = "{\"presets\":[";
    while (s.size() + entry.size() < kTwoMiB - 16) s += entry;
    return s + "{}]}";
}

// Each element is 62 bytes with its comma. The loop's margin of 64 therefore keeps the text within
// 2 MiB even after the three closing bytes.
std::string stringsDocument() {
    std::string s = "[";
    while (s.size() < kTwoMiB - 64) s += "\"plain text with an escape \\n and \\u20ac and more plain text\",";
    return s + "\"\"]";
}

// The value is new in each iteration, so the time covers building the tree and also freeing it.
void parseBench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        ostrel::JsonValue v;
        benchmark::DoNotOptimize(ostrel::parseJson(text, v));
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Parse2MiBNumbers(benchmark::State& state) { parseBench(state, numbersDocument()); }
void BM_Parse2MiBPresets(benchmark::State& state) { parseBench(state, presetsDocument()); }
void BM_Parse2MiBStrings(benchmark::State& state) { parseBench(state, stringsDocument()); }

void BM_Import2MiBPresets(benchmark::State& state) {
    const std::string text = presetsDocument();
    for (auto _ : state) {
        std::vector<ostrel::ImportEntry> entries;
        benchmark::DoNotOptimize(ostrel::parsePresetImport(text, "Bench", ostrel::firstPresetConfig(), entries));
    }
}

void BM_WriteConfigJson(benchmark::State& state) {
    const ostrel::MasteringConfig c = ostrel::firstPresetConfig();
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::writeConfigJson(c));
}

// The text is parsed once before the loop, so only the mapping from the tree to a configuration,
// with its normalisation, is timed.
void BM_ReadConfigJson(benchmark::State& state) {
    ostrel::JsonValue v;
    ostrel::parseJson(ostrel::writeConfigJson(ostrel::firstPresetConfig()), v);
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::readConfigJson(v, ostrel::defaultConfig()));
}

}  // namespace

BENCHMARK(BM_Parse2MiBNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse2MiBPresets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse2MiBStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import2MiBPresets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteConfigJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadConfigJson)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
