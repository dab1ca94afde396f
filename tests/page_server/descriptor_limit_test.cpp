// A studio whose file table is full: connections it cannot accept wait without the accept loop
// spinning, the live page goes on, and accepting resumes once descriptors are free again.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "tests/page_server/running_studio.h"

using namespace ostrel;
using namespace ostrel::fixtures;

namespace {

const std::string kStudio = OSTREL_STUDIO_PROGRAM;

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 13; ++i) fields >> field;  // state ... cmajflt
    fields >> user >> system;
    return user + system;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(PageServerLimits, AFullFileTableDoesNotSpinTheAcceptLoop) {
    StudioMachine machine;
    // The studio in a shell that lowers its descriptor limit first (exec keeps the pid).
    RunningStudio studio("/bin/sh", {"-c", "ulimit -n 40 && exec \"$0\" --tray", kStudio}, machine.system.dir);
    ASSERT_TRUE(studio.serving()) << studio.errors();
    PageClient page;
    ASSERT_EQ(page.connect(studio.port, studio.page("/ws"), studio.origin()), 101);
    page.send(R"({"type":"READY"})");
    ASSERT_FALSE(page.receive("STATE_SYNC").empty());

    // Connections that say nothing until every descriptor is taken and more wait in the queue.
    net::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (int i = 0; i < 60; ++i) {
        auto socket = std::make_unique<tcp::socket>(ioc);
        beast::error_code ec;
        socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(studio.port)), ec);
        ASSERT_FALSE(ec) << ec.message();
        flood.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(openDescriptors(studio.pid()), 36u) << "the file table did not fill";

    // One second of a full table costs next to no processor time (a spinning loop takes it all).
    const long before = cpuTicks(studio.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = cpuTicks(studio.pid()) - before;
    EXPECT_LT(used, 25) << "clock ticks of CPU in one second with a full file table";

    // The live page is still served.
    EXPECT_FALSE(page.receive("TELEMETRY").empty());
    page.send(R"({"type":"REQUEST_STATE"})");
    EXPECT_FALSE(page.receive("STATE_SYNC").empty());

    // Descriptors free again: a new page is accepted.
    flood.clear();
    PageClient next;
    ASSERT_EQ(next.connect(studio.port, studio.page("/ws"), studio.origin()), 101);
    next.send(R"({"type":"READY"})");
    EXPECT_FALSE(next.receive("STATE_SYNC").empty());
    EXPECT_EQ(page.closeCode(), 4000);
}
