// The page's address stays with its user: it is kept in the private runtime folder (and taken again
// by a studio started again on the same port), the desktop is given a private redirect file instead
// of the address, and no process's command line carries the secret.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "page_server/page_server.h"
#include "os/paths.h"
#include "os/single_instance.h"
#include "studio/page_window.h"
#include "tests/page_server/running_studio.h"

using namespace ostrel;
using namespace ostrel::fixtures;

namespace {

const std::string kStudio = OSTREL_STUDIO_PROGRAM;

std::filesystem::path privateFolder() {
    std::string folder, error;
    EXPECT_TRUE(os::privateRuntimeFolder(folder, error)) << error;
    return folder;
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777u;
}

// The pids whose command line holds text.
std::vector<std::string> processesCarrying(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.find(text) != std::string::npos) found.push_back(name + ": " + cmdline);
    }
    return found;
}

// A stand-in for the desktop's launcher that keeps "the browser" in the foreground: it notes its
// arguments and pid, then sleeps.
struct ForegroundLauncher {
    explicit ForegroundLauncher(const std::filesystem::path& dir) : bin(dir / "launcher-bin") {
        std::filesystem::create_directories(bin);
        args = dir / "launcher-args.txt";
        pidFile = dir / "launcher-pid.txt";
        const auto script = bin / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << ".part'\n"
                              << "mv '" << args.string() << ".part' '" << args.string() << "'\n"
                              << "echo $$ > '" << pidFile.string() << "'\nexec sleep 60\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        oldPath = os::getEnvironmentVariable("PATH").value_or("/usr/bin:/bin");
        os::setEnvironmentVariable("PATH", bin.string() + ":" + oldPath);
        os::setEnvironmentVariable("DISPLAY", ":77");
    }
    ~ForegroundLauncher() {
        os::setEnvironmentVariable("PATH", oldPath);
        os::unsetEnvironmentVariable("DISPLAY");
        const std::string pid = readFile(pidFile);
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    std::filesystem::path bin, args, pidFile;
    std::string oldPath;
};

struct ProcessStat {
    int parent = 0, session = 0;
};

ProcessStat processStat(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    ProcessStat out;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int group = 0;
    fields >> state >> out.parent >> group >> out.session;
    return out;
}

bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(PageAddress, SessionFileFormat) {
    StudioMachine machine;
    const std::string folder = privateFolder().string();
    std::string error;
    EXPECT_FALSE(loadPageSession(folder).has_value());
    const PageSession session{page_server::makeRandomToken(), 43210};
    ASSERT_TRUE(savePageSession(folder, session, error)) << error;
    const auto path = std::filesystem::path(folder) / kPageSessionFileName;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readFile(path), session.secret + " 43210\n");
    const auto loaded = loadPageSession(folder);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->secret, session.secret);
    EXPECT_EQ(loaded->port, 43210);
    // Anything else is no session: a new secret is made instead.
    for (const std::string& bad : std::vector<std::string>{session.secret + " 0\n", session.secret + " 65536\n", session.secret + " 80",
                                  session.secret + "  80\n", "ABCDEF" + session.secret.substr(6) + " 80\n",
                                  session.secret.substr(1) + " 80\n", session.secret + " 80x\n", std::string("\n"),
                                  session.secret + " 80\n" + std::string(300, ' ')}) {
        std::ofstream(path, std::ios::trunc) << bad;
        EXPECT_FALSE(loadPageSession(folder).has_value()) << bad;
    }

    // The redirect page leads to the address and only there.
    const auto redirect = writeRedirectFile(folder, "http://127.0.0.1:1/" + session.secret + "/index.html", error);
    ASSERT_TRUE(redirect.has_value()) << error;
    EXPECT_EQ(modeOf(*redirect), 0600u);
    const std::string page = readFile(*redirect);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:1/" + session.secret + "/index.html\">"),
              std::string::npos)
        << page;
    EXPECT_EQ(buildRedirectPage("http://a/?x=\"<&>").find("\"<&>"), std::string::npos);
}

TEST(PageAddress, KeptInThePrivateFolderAndTakenAgainOnTheSamePort) {
    StudioMachine machine;
    const auto dir = machine.system.dir;
    std::string url, secret;
    int port = 0;
    {
        RunningStudio studio(kStudio, {"--tray"}, dir);
        ASSERT_TRUE(studio.serving()) << studio.errors();
        url = studio.url;
        secret = studio.secret;
        port = studio.port;
        const auto folder = privateFolder();
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(readFile(folder / kPageSessionFileName), secret + " " + std::to_string(port) + "\n");
        EXPECT_EQ(modeOf(folder / kPageSessionFileName), 0600u);
        EXPECT_NE(readFile(folder / kPageRedirectFileName).find("url=" + url + "\""), std::string::npos);
        EXPECT_EQ(modeOf(folder / kPageRedirectFileName), 0600u);
    }
    {
        // Started again: the same address, so a page left open finds it again.
        RunningStudio again(kStudio, {"--tray"}, dir);
        ASSERT_TRUE(again.serving()) << again.errors();
        EXPECT_EQ(again.url, url);
        PageClient page;
        EXPECT_EQ(page.connect(again.port, "/" + secret + "/ws", again.origin()), 101);
    }
    {
        // The port is taken meanwhile: another port, and a new secret, so that whoever holds the old
        // port learns nothing a page sends it.
        net::io_context ioc;
        tcp::acceptor squatter(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        RunningStudio moved(kStudio, {"--tray"}, dir);
        ASSERT_TRUE(moved.serving()) << moved.errors();
        EXPECT_NE(moved.port, port);
        EXPECT_NE(moved.secret, secret);
        EXPECT_EQ(readFile(privateFolder() / kPageSessionFileName), moved.secret + " " + std::to_string(moved.port) + "\n");
        secret = moved.secret;
        port = moved.port;
    }
    {
        // --port naming another port: a secret of its own too.
        RunningStudio named(kStudio, {"--tray", "--port", std::to_string(port + 1)}, dir);
        if (named.serving()) {
            EXPECT_NE(named.secret, secret);
        }
    }
}

// The desktop is asked to open the private redirect file, the launcher runs detached (one that keeps
// the browser in the foreground holds nothing up), and no command line carries the secret.
TEST(PageAddress, TheBrowserIsOpenedOnTheRedirectFileAndNoCommandLineCarriesTheSecret) {
    StudioMachine machine;
    const auto dir = machine.system.dir;
    ForegroundLauncher launcher(dir);
    RunningStudio studio(kStudio, {}, dir);
    ASSERT_TRUE(studio.serving()) << studio.errors();
    ASSERT_TRUE(waitForFile(launcher.args, std::chrono::seconds(10))) << studio.errors();
    const std::string redirect = (privateFolder() / kPageRedirectFileName).string();
    EXPECT_EQ(readFile(launcher.args), os::fileUrlForPath(redirect) + "\n");
    EXPECT_EQ(os::fileUrlForPath("/a b/%c/é"), "file:///a%20b/%25c/%C3%A9");

    // The studio answers while the launcher still runs (a later start's command is answered
    // within 5 s or refused as busy).
    std::string err;
    ASSERT_EQ(runProgram(kStudio, {"--command", "bypass"}, dir, &err), 0) << err;
    PageClient page;
    ASSERT_EQ(page.connect(studio.port, studio.page("/ws"), studio.origin()), 101);
    page.send(R"({"type":"READY"})");
    EXPECT_NE(page.receive("STATE_SYNC", std::chrono::seconds(3)).find(R"("bypass":true)"), std::string::npos);

    // The launcher is no child of the studio's and runs in a session of its own.
    const ProcessStat launched = processStat(std::stoi(readFile(launcher.pidFile)));
    EXPECT_NE(launched.parent, studio.pid());
    EXPECT_NE(launched.session, processStat(studio.pid()).session);

    EXPECT_EQ(processesCarrying(studio.secret), std::vector<std::string>{});
}
