// The studio's window on this platform: who may use the page server, which files it serves, the
// page's WebSocket, and the program's single-instance behaviour.
#include <gtest/gtest.h>

#include <fstream>

#include "page_server/page_server.h"
#include "shared_state/shared_state.h"
#include "tests/page_server/running_studio.h"

using namespace ostrel;
using namespace ostrel::fixtures;

namespace {

const std::string kStudio = OSTREL_STUDIO_PROGRAM;

// The program copied beside a web folder of the test's own, so the folder can hold links.
struct CopiedStudio {
    explicit CopiedStudio(const std::filesystem::path& dir) {
        bin = dir / "bin";
        web = bin / "web";
        std::filesystem::create_directories(web / "sub");
        std::filesystem::copy_file(kStudio, bin / "OstrelProStudio");
        std::ofstream(web / "index.html") << "<!doctype html><title>t</title>";
        std::ofstream(web / "app.js") << "export const x = 1;";
        std::ofstream(web / "sub" / "style.css") << "body{}";
        std::ofstream(dir / "secret.txt") << "secret";
        std::filesystem::create_symlink(dir / "secret.txt", web / "out.txt");
        std::filesystem::create_symlink(dir, web / "outdir");
        std::filesystem::create_symlink(web / "app.js", web / "in.js");
    }
    std::string program() const { return (bin / "OstrelProStudio").string(); }
    std::filesystem::path bin, web;
};

}  // namespace

TEST(PagePath, ResolvesOnlyFilesBelowTheRoot) {
    StudioMachine machine;
    CopiedStudio copy(machine.system.dir);
    const std::string root = copy.web.string();
    const auto canon = [&](const std::string& rel) { return std::filesystem::canonical(copy.web / rel).string(); };
    const struct {
        const char* target;
        const char* file;  // nullptr: refused
    } cases[] = {
        {"/", "index.html"},
        {"/index.html?token=x#y", "index.html"},
        {"/sub/style.css", "sub/style.css"},
        {"/sub/", nullptr},  // no index.html there
        {"/%73ub/style.css", "sub/style.css"},
        {"//app.js", "app.js"},
        {"/in.js", "app.js"},  // a link that stays inside
        {"/../secret.txt", nullptr},
        {"/sub/../../secret.txt", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/..%2fsecret.txt", nullptr},
        {"/sub/..%5c..%5csecret.txt", nullptr},
        {"/out.txt", nullptr},  // a link out of the folder
        {"/outdir/secret.txt", nullptr},
        {"/./app.js", nullptr},
        {"/app.js%00.html", nullptr},
        {"/%zz", nullptr},
        {"/%2", nullptr},
        {"app.js", nullptr},
        {"http://127.0.0.1/app.js", nullptr},
        {"/missing.js", nullptr},
    };
    for (const auto& c : cases) {
        const auto resolved = page_server::resolvePagePath(root, c.target);
        if (c.file) {
            ASSERT_TRUE(resolved.has_value()) << c.target;
            EXPECT_EQ(*resolved, canon(c.file)) << c.target;
        } else {
            EXPECT_FALSE(resolved.has_value()) << c.target << " -> " << resolved.value_or("");
        }
    }
    EXPECT_EQ(page_server::contentTypeFor("a.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(page_server::contentTypeFor("a.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(page_server::contentTypeFor("a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(page_server::contentTypeFor("a.svg"), "image/svg+xml");
    EXPECT_EQ(page_server::contentTypeFor("Makefile"), "application/octet-stream");
}

TEST(PageServerAccess, SecretPathHostAndOrigin) {
    StudioMachine machine;
    CopiedStudio copy(machine.system.dir);
    RunningStudio studio(copy.program(), {"--tray"}, machine.system.dir);
    ASSERT_TRUE(studio.serving()) << studio.errors();
    EXPECT_EQ(studio.url, "http://127.0.0.1:" + std::to_string(studio.port) + "/" + studio.secret + "/index.html");
    EXPECT_TRUE(page_server::isRandomToken(studio.secret)) << studio.secret;

    // Everything below the secret path is served without a cookie or a query, and nothing sets one.
    const HttpReply ok = httpGet(studio.port, studio.page("/index.html"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(ok.body, "<!doctype html><title>t</title>");
    EXPECT_EQ(ok.setCookie, "");
    EXPECT_EQ(ok.referrerPolicy, "no-referrer");
    EXPECT_EQ(httpGet(studio.port, studio.page("/")).body, ok.body);
    const HttpReply script = httpGet(studio.port, studio.page("/app.js"));
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(script.referrerPolicy, "no-referrer");
    EXPECT_EQ(httpGet(studio.port, studio.page("/sub/style.css")).contentType, "text/css; charset=utf-8");
    EXPECT_EQ(httpGet(studio.port, studio.page("/index.html"), {}, "LOCALHOST:" + std::to_string(studio.port)).status, 200);

    std::string otherSecret = studio.secret;
    otherSecret[0] = otherSecret[0] == '0' ? '1' : '0';
    const std::string port = std::to_string(studio.port);
    const struct {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string host;
        int status;
    } refused[] = {
        {"/index.html", {}, "", 403},
        {"/", {}, "", 403},
        {"/index.html?token=" + studio.secret, {}, "", 403},  // only the path counts
        {"/app.js", {{"Cookie", "ostrel_token=" + studio.secret}}, "", 403},
        {"/" + studio.secret, {}, "", 403},
        {"/" + otherSecret + "/index.html", {}, "", 403},
        {"/" + studio.secret.substr(1) + "/index.html", {}, "", 403},
        {"/" + studio.secret + "0/index.html", {}, "", 403},
        {"/x/" + studio.secret + "/index.html", {}, "", 403},
        {"/" + studio.secret.substr(0, 16) + "%2f" + studio.secret.substr(16) + "/index.html", {}, "", 403},
        {studio.page("/index.html"), {}, "evil.example:" + port, 403},  // DNS rebinding
        {studio.page("/index.html"), {}, "127.0.0.1:" + std::to_string(studio.port + 1), 403},
        {studio.page("/index.html"), {}, "127.0.0.1", 403},
        {studio.page("/index.html"), {{"Origin", "http://evil.example"}}, "", 403},
        {studio.page("/index.html"), {{"Origin", "http://127.0.0.1:" + std::to_string(studio.port + 1)}}, "", 403},
        {studio.page("/index.html"), {{"Origin", "null"}}, "", 403},
        {studio.page("/../secret.txt"), {}, "", 404},
        {studio.page("/%2e%2e/secret.txt"), {}, "", 404},
        {studio.page("/out.txt"), {}, "", 404},
        {studio.page("/outdir/secret.txt"), {}, "", 404},
    };
    for (const auto& r : refused) {
        const HttpReply reply = httpGet(studio.port, r.target, r.headers, r.host);
        EXPECT_EQ(reply.status, r.status) << r.target << " host " << r.host;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
        EXPECT_EQ(reply.body.find(studio.secret), std::string::npos);
        EXPECT_EQ(reply.referrerPolicy, "no-referrer") << r.target;
    }
    EXPECT_EQ(httpGet(studio.port, studio.page("/index.html"), {{"Origin", studio.origin()}}).status, 200);
}

TEST(PageServerAccess, WebSocketUpgradeAndReplacement) {
    StudioMachine machine;
    RunningStudio studio(kStudio, {"--tray"}, machine.system.dir);
    ASSERT_TRUE(studio.serving()) << studio.errors();
    const std::string target = studio.page("/ws");

    const auto upgrade = [&](const std::string& t, const std::optional<std::string>& origin) {
        std::vector<std::pair<std::string, std::string>> headers{
            {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
        if (origin) headers.emplace_back("Origin", *origin);
        return httpGet(studio.port, t, headers).status;
    };
    EXPECT_EQ(upgrade(target, studio.origin()), 101);
    EXPECT_EQ(upgrade("/ws", studio.origin()), 403);
    EXPECT_EQ(upgrade("/ws?token=" + studio.secret, studio.origin()), 403);
    EXPECT_EQ(upgrade(target, std::nullopt), 403);
    EXPECT_EQ(upgrade(target, "http://evil.example"), 403);
    EXPECT_EQ(upgrade(studio.page("/other"), studio.origin()), 404);

    PageClient first;
    ASSERT_EQ(first.connect(studio.port, target, studio.origin()), 101);
    first.send(R"({"type":"READY"})");
    const std::string sync = first.receive("STATE_SYNC");
    EXPECT_EQ(sync.rfind(R"({"type":"STATE_SYNC","activePresetId":"signature","ipcFileBacked":true,)", 0), 0u) << sync;
    EXPECT_FALSE(first.receive("TELEMETRY").empty());  // the page is live: telemetry flows

    // A second page replaces the first, which is closed with code 4000.
    PageClient second;
    ASSERT_EQ(second.connect(studio.port, target, studio.origin()), 101);
    EXPECT_EQ(first.closeCode(), 4000);
    second.send(R"({"type":"REQUEST_STATE"})");
    EXPECT_EQ(second.receive("STATE_SYNC"), sync);

    // Bad messages change nothing and do not cost the connection.
    SharedStateHandle block;
    ASSERT_TRUE(openSharedState(block, false, nullptr));
    const std::uint64_t before = currentConfigSeq(block);
    for (const char* bad : {"nope", "[]", R"({"type":"UPDATE"})", R"({"type":"UPDATE_CONFIG"})"}) second.send(bad);
    second.send(std::string(page_server::kMaxPageMessageBytes + 10, ' '));
    second.send(R"({"type":"UPDATE_CONFIG","config":{"output":{"outputGainDb":-4.5}}})");
    second.send(R"({"type":"READY"})");
    EXPECT_NE(second.receive("STATE_SYNC").find(R"("activePresetId":"custom")"), std::string::npos);
    EXPECT_EQ(currentConfigSeq(block), before + 2);
    SharedConfigRecord record;
    ASSERT_TRUE(readConfigRecord(block, 4, record));
    EXPECT_EQ(fromSharedRecord(record).output.outputGainDb, -4.5f);
    closeSharedState(block);
}

TEST(StudioProgram, SingleInstanceCommandsAndPorts) {
    StudioMachine machine;
    RunningStudio studio(kStudio, {"--tray"}, machine.system.dir);
    ASSERT_TRUE(studio.serving()) << studio.errors();
    const auto dir = machine.system.dir;

    // A second start asks the first to open its page (without a display it prints the URL) and ends.
    EXPECT_EQ(runProgram(kStudio, {}, dir), 0);
    EXPECT_NE(studio.output().find("Open " + studio.url), std::string::npos) << studio.output();

    std::string err;
    EXPECT_EQ(runProgram(kStudio, {"--command", "bypass"}, dir, &err), 0) << err;
    SharedStateHandle block;
    ASSERT_TRUE(openSharedState(block, false, nullptr));
    SharedConfigRecord record;
    ASSERT_TRUE(readConfigRecord(block, 4, record));
    EXPECT_TRUE(fromSharedRecord(record).output.bypass);
    EXPECT_EQ(runProgram(kStudio, {"--command", "no-such"}, dir, &err), 1);
    EXPECT_NE(err.find("unknown command \"no-such\""), std::string::npos) << err;

    // A port in use is a clear error.
    StudioMachine other;  // another machine, so the single-instance lock does not interfere
    EXPECT_EQ(runProgram(kStudio, {"--tray", "--port", std::to_string(studio.port)}, other.system.dir, &err), 1);
    EXPECT_NE(err.find("port " + std::to_string(studio.port) + " on 127.0.0.1 is already in use"), std::string::npos) << err;
    os::setEnvironmentVariable("XDG_CONFIG_HOME", machine.config.string());
    os::setEnvironmentVariable("XDG_RUNTIME_DIR", machine.runtime.string());
    os::setEnvironmentVariable("OSTREL_SYSTEM_ROOT", machine.system.root.string());
    os::setEnvironmentVariable("ProgramData", machine.system.programData.string());

    EXPECT_EQ(runProgram(kStudio, {"--command", "exit"}, dir, &err), 0) << err;
    EXPECT_EQ(studio.exitCode(std::chrono::seconds(5)), 0);
    // The exit clears telemetryRequested and leaves the configuration in the block.
    EXPECT_FALSE(telemetryRequested(block));
    ASSERT_TRUE(readConfigRecord(block, 4, record));
    EXPECT_TRUE(fromSharedRecord(record).output.bypass);
    closeSharedState(block);

    // Without a running studio a command has nobody to take it.
    EXPECT_EQ(runProgram(kStudio, {"--command", "show"}, dir, &err), 1);
}

// File dialogs go through the chooser program (here one of the test's own in OSTREL_FILE_CHOOSER,
// with zenity's arguments), and message boxes reach the live page.
TEST(StudioProgram, FileChooserAndMessageBoxes) {
    StudioMachine machine;
    const auto dir = machine.system.dir;
    const auto chosen = dir / "chosen.txt";
    const auto args = dir / "chooser-args.txt";
    const auto chooser = dir / "chooser.sh";
    {
        std::ofstream script(chooser);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\n"
               << "[ -s '" << chosen.string() << "' ] || exit 1\ncat '" << chosen.string() << "'\n";
    }
    std::filesystem::permissions(chooser, std::filesystem::perms::owner_all);
    os::setEnvironmentVariable("OSTREL_FILE_CHOOSER", chooser.string());
    RunningStudio studio(kStudio, {"--tray"}, dir);
    os::unsetEnvironmentVariable("OSTREL_FILE_CHOOSER");
    ASSERT_TRUE(studio.serving()) << studio.errors();
    PageClient page;
    ASSERT_EQ(page.connect(studio.port, studio.page("/ws"), studio.origin()), 101);

    // Export to a name without extension: the default extension is added.
    const auto target = dir / "Exported";
    std::ofstream(chosen) << target.string() << "\n";
    page.send(R"({"type":"EXPORT_PRESET_FILE","name":"Night/Drive"})");
    const std::string result = page.receive("PRESET_IO_RESULT");
    EXPECT_EQ(result, R"({"type":"PRESET_IO_RESULT","ok":true,"action":"export","count":1,"name":"Night/Drive","path":")" +
                          target.string() + R"(.ostrelpreset"})");
    EXPECT_EQ(readFile(target.string() + ".ostrelpreset").rfind("{\n  \"format\": \"ostrel-pro-preset\",", 0), 0u);
    const std::string given = readFile(args);
    EXPECT_NE(given.find("--save\n"), std::string::npos) << given;
    EXPECT_NE(given.find("--filename=Night_Drive.ostrelpreset\n"), std::string::npos) << given;
    EXPECT_NE(given.find("--file-filter=Ostrel PRO Preset (*.ostrelpreset) | *.ostrelpreset\n"), std::string::npos) << given;

    // Import of the exported file; then a cancelled dialog says nothing.
    std::ofstream(chosen, std::ios::trunc) << target.string() << ".ostrelpreset\n";
    page.send(R"({"type":"IMPORT_PRESET_FILE"})");
    EXPECT_NE(page.receive("STATE_SYNC").find(R"("name":"Night/Drive","description":"Custom Ostrel PRO preset")"),
              std::string::npos)
        << studio.errors();
    EXPECT_NE(page.receive("PRESET_IO_RESULT").find(R"("ok":true,"action":"import","count":1,"name":"Night/Drive")"),
              std::string::npos);
    std::ofstream(chosen, std::ios::trunc).close();
    page.send(R"({"type":"IMPORT_PRESET_FILE"})");
    EXPECT_EQ(page.receive("PRESET_IO_RESULT", std::chrono::milliseconds(500)), "");

    // The setup help, asked for by a later start, is a message box on the page and on stderr.
    std::string err;
    EXPECT_EQ(runProgram(kStudio, {"--command", "setup-help"}, dir, &err), 0) << err;
    const std::string box = page.receive("MESSAGE_BOX");
    EXPECT_EQ(box.rfind(R"({"type":"MESSAGE_BOX","caption":"Ostrel PRO Endpoint Setup","text":"To attach Ostrel PRO)", 0), 0u) << box;
    EXPECT_NE(box.find(R"("icon":"information"})"), std::string::npos);
    EXPECT_NE(studio.errors().find("Ostrel PRO Endpoint Setup: To attach Ostrel PRO system-wide:"), std::string::npos);
}

namespace {

// A page server of the test's own process, run on a thread, with a page connected to it.
struct ServerWithPage {
    ServerWithPage() {
        std::ofstream(system.dir / "index.html") << "<!doctype html><title>t</title>";
        page_server::PageServerEvents events;
        events.connected = [this] { connected.set_value(); };
        std::string error;
        secret = page_server::makeRandomToken();
        if (!server.start({system.dir.string(), 0, secret}, events, error)) ADD_FAILURE() << error;
        io = std::thread([this] { server.run(); });
        const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
        // A small receive buffer, so that a page that reads nothing backs the server up soon.
        page.stream().next_layer().open(boost::asio::ip::tcp::v4());
        page.stream().next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
        EXPECT_EQ(page.connect(server.port(), "/" + secret + "/ws", origin), 101);
        EXPECT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    ~ServerWithPage() {
        server.stop();
        io.join();
    }
    // Posts messages [first, first + count) on the I/O thread and waits until they are handed over.
    void post(int first, int count, const std::string& payload) {
        std::promise<void> done;
        server.dispatch([&] {
            for (int k = first; k < first + count; ++k)
                server.post(R"({"type":"BULK","n":)" + std::to_string(k) + R"(,"p":")" + payload + "\"}");
            done.set_value();
        });
        done.get_future().wait();
    }
    bool live() {
        std::promise<bool> result;
        server.dispatch([&] { result.set_value(server.pageLive()); });
        return result.get_future().get();
    }

    TempSystem system;
    page_server::PageServer server;
    std::promise<void> connected;
    std::string secret;
    std::thread io;
    PageClient page;
};

}  // namespace

// Messages to a page are queued while it is slow, in order; a page that takes nothing is dropped
// once the backlog passes its bound instead of growing the server without limit.
TEST(PageServerBacklog, AReadingPageGetsEverythingInOrderOneThatReadsNothingIsDropped) {
    const std::string payload(64 * 1024, 'x');
    constexpr int kBatch = 10, kMessages = 600;  // 600 messages of 64 KiB: more than the 16 MiB bound

    {
        ServerWithPage s;
        // The reader keeps up to a few batches in flight, well inside the bound.
        int received = 0;
        for (int first = 0; first < kMessages; first += kBatch) {
            s.post(first, kBatch, payload);
            while (received < first - 3 * kBatch) {
                const std::string text = s.page.receive("BULK");
                ASSERT_EQ(text.rfind(R"({"type":"BULK","n":)" + std::to_string(received) + ",", 0), 0u)
                    << "message " << received << " missing or out of order";
                ++received;
            }
        }
        while (received < kMessages) {
            const std::string text = s.page.receive("BULK");
            ASSERT_EQ(text.rfind(R"({"type":"BULK","n":)" + std::to_string(received) + ",", 0), 0u);
            ++received;
        }
        EXPECT_TRUE(s.live());
    }
    {
        ServerWithPage s;
        int posted = 0;
        while (posted < kMessages && s.live()) {
            s.post(posted, kBatch, payload);
            posted += kBatch;
        }
        EXPECT_FALSE(s.live()) << "still live after " << posted << " unread messages of 64 KiB";
        // What the socket still holds can be read; then the connection is found reset, not closed.
        std::string text;
        while (!(text = s.page.receive("BULK", std::chrono::seconds(10))).empty()) {
        }
        EXPECT_EQ(s.page.closeCode(std::chrono::seconds(1)), -1);
    }
}
