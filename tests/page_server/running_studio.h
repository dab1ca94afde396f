// OstrelProStudio started as a process on a throw-away stand-in machine, and small HTTP and
// WebSocket clients to talk to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/shared_state/temp_system.h"

extern char** environ;

namespace ostrel::fixtures {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A stand-in machine with the folders the studio uses, and no display (so no browser is started).
class StudioMachine {
public:
    StudioMachine() {
        config = system.dir / "config";
        runtime = system.dir / "run";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        os::setEnvironmentVariable("XDG_CONFIG_HOME", config.string());
        os::setEnvironmentVariable("XDG_RUNTIME_DIR", runtime.string());
        os::unsetEnvironmentVariable("DISPLAY");
        os::unsetEnvironmentVariable("WAYLAND_DISPLAY");
    }
    ~StudioMachine() {
        os::unsetEnvironmentVariable("XDG_CONFIG_HOME");
        os::unsetEnvironmentVariable("XDG_RUNTIME_DIR");
    }
    TempSystem system;
    std::filesystem::path config, runtime;
};

// Runs program with args; standard output and error go to files. Returns the pid.
inline pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to timeout for the process to end; its exit code, or nullopt when it still runs.
inline std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a program to its end; its exit code (-1 when it did not end within 10 s).
inline int runProgram(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
                      std::string* errText = nullptr) {
    const auto out = dir / "run.out", err = dir / "run.err";
    const pid_t pid = spawnProgram(program, args, out, err);
    const auto code = waitExit(pid, std::chrono::seconds(10));
    if (!code) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (errText) *errText = readFile(err);
    return code.value_or(-1);
}

class RunningStudio {
public:
    RunningStudio(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir)
        : out_(dir / "studio.out"), err_(dir / "studio.err") {
        pid_ = spawnProgram(program, args, out_, err_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = readFile(out_);
            const auto end = text.find('\n');
            if (end != std::string::npos) {
                url = text.substr(0, end);
                break;
            }
            if (waitExit(pid_, std::chrono::milliseconds(0))) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // http://127.0.0.1:<port>/<secret>/index.html
        const auto colon = url.find(':', 7), slash = url.find('/', 7);
        if (colon != std::string::npos && slash != std::string::npos) {
            port = std::stoi(url.substr(colon + 1, slash - colon - 1));
            const auto next = url.find('/', slash + 1);
            if (next != std::string::npos) secret = url.substr(slash + 1, next - slash - 1);
        }
    }
    ~RunningStudio() {
        if (pid_ > 0 && !waitExit(pid_, std::chrono::milliseconds(0))) {
            ::kill(pid_, SIGTERM);
            if (!waitExit(pid_, std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
    }
    bool serving() const { return port > 0 && !secret.empty(); }
    pid_t pid() const { return pid_; }
    std::optional<int> exitCode(std::chrono::milliseconds timeout) {
        const auto code = waitExit(pid_, timeout);
        if (code) pid_ = -1;
        return code;
    }
    std::string output() const { return readFile(out_); }
    std::string errors() const { return readFile(err_); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }
    // A path below the page's secret one: page("/ws") is the socket.
    std::string page(const std::string& path) const { return "/" + secret + path; }

    std::string url, secret;
    int port = 0;

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
};

struct HttpReply {
    int status = 0;
    std::string contentType, setCookie, referrerPolicy, body;
};

// One GET with the given headers (Host defaults to the server's own).
inline HttpReply httpGet(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& hostHeader = "") {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, hostHeader.empty() ? "127.0.0.1:" + std::to_string(port) : hostHeader);
    for (const auto& [name, value] : headers) request.set(name, value);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    HttpReply reply;
    if (ec) return reply;
    reply.status = static_cast<int>(response.result_int());
    reply.contentType = std::string(response[http::field::content_type]);
    reply.setCookie = std::string(response[http::field::set_cookie]);
    reply.referrerPolicy = std::string(response["Referrer-Policy"]);
    reply.body = response.body();
    return reply;
}

// A page's WebSocket. connect() gives the HTTP status of a refused upgrade, 101 on success.
class PageClient {
public:
    int connect(int port, const std::string& target, const std::optional<std::string>& origin) {
        ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.next_layer().set_option(tcp::no_delay(true));  // as browsers do for their WebSockets
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
        }));
        websocket::response_type response;
        beast::error_code ec;
        ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
        return static_cast<int>(response.result_int());
    }
    // False when the connection is gone.
    bool send(const std::string& text) {
        ws_.text(true);
        beast::error_code ec;
        ws_.write(net::buffer(text), ec);
        return !ec;
    }
    // The next text message whose "type" is type, skipping others (telemetry); empty on error or
    // when nothing comes within the timeout.
    std::string receive(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text;
            if (!read(text, deadline)) return {};
            if (text.find("{\"type\":\"" + type + "\"") == 0) return text;
        }
        return {};
    }
    // Reads until the server closes; the close code, or -1.
    int closeCode(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (read(text, deadline)) {
        }
        return closed_ ? static_cast<int>(ws_.reason().code) : -1;
    }
    websocket::stream<tcp::socket>& stream() { return ws_; }

private:
    bool read(std::string& text, std::chrono::steady_clock::time_point deadline) {
        // Asynchronously, so that the deadline holds even when nothing arrives (a blocking read
        // waits for data however long it takes). A read that runs out of time stays pending and is
        // continued by the next call, so no message is lost and the connection stays usable.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!reading_) {
            reading_ = true;
            readDone_ = false;
            pending_.clear();
            ws_.async_read(pending_, [this](beast::error_code ec, std::size_t) {
                readError_ = ec;
                readDone_ = true;
            });
        }
        ioc_.restart();
        ioc_.run_for(left);
        if (!readDone_) return false;
        reading_ = false;
        if (readError_ == websocket::error::closed) closed_ = true;
        if (readError_) return false;
        text = beast::buffers_to_string(pending_.data());
        return true;
    }

    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    beast::flat_buffer pending_;
    beast::error_code readError_;
    bool reading_ = false, readDone_ = false;
    bool closed_ = false;
};

}  // namespace ostrel::fixtures
