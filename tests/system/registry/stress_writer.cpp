// Writer process of the concurrency test: with several threads, creates its own keys and sets values
// into one key shared with the other writer processes. Every write must be there afterwards.
//   registry_stress_writer WRITER_ID COUNT THREADS
#include "system/registry/registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::system;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: registry_stress_writer WRITER_ID COUNT THREADS\n");
        return 2;
    }
    const std::string writer = argv[1];
    const int count = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    std::vector<int> failures(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = t; i < count; i += threads) {
                const std::string tag = writer + "_" + std::to_string(i);
                RegKey own;
                RegKey shared;
                if (regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Stress\\W" + writer + "\\K" + std::to_string(i),
                                 kRegReadWrite, own) != kErrorSuccess ||
                    regSetDword(own, "Index", static_cast<std::uint32_t>(i)) != kErrorSuccess ||
                    regCreateKey(RegRoot::ClassesRoot, "Stress\\Shared", kRegReadWrite, shared) != kErrorSuccess ||
                    regSetString(shared, "V" + tag, tag) != kErrorSuccess) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    int total = 0;
    for (int f : failures) total += f;
    if (total != 0) std::fprintf(stderr, "writer %s: %d failed writes\n", writer.c_str(), total);
    return total == 0 ? 0 : 1;
}
