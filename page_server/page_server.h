// The studio's window on this platform: an HTTP server on 127.0.0.1 that serves the page's folder and
// carries the page's messages over one WebSocket. The server is a door into the machine's audio
// settings, so it is locked: loopback only, files only below the page folder, Host and Origin must
// name the server itself, and everything lies below a secret path, /<secret>/, that nothing else
// is served outside of.
//
// The secret travels only in the path: no cookie (cookies are not kept apart by port, so another
// local user's server on another port of 127.0.0.1 would receive it after one link), and every
// response tells the browser to send no Referer, so a link, redirect or subresource that leads off
// this server does not carry the path either. The page finds its files and its socket relative to
// its own address (/<secret>/index.html, /<secret>/ws).
//
// Everything (requests, the WebSocket, timers, the events) runs on one I/O thread: the one that
// calls run(). Only dispatch() and stop() may be called from other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::page_server {

inline constexpr std::size_t kMaxPageMessageBytes = 1024 * 1024;
// The WebSocket's path below the server.
inline constexpr std::string_view kPageSocketPath = "/ws";
// Files the page uploads (POST, the file's name in the query parameter "name") and files offered
// for download (GET), below the same secret path as the page.
inline constexpr std::string_view kPageUploadPath = "/upload";
inline constexpr std::string_view kPageDownloadPrefix = "/download/";
inline constexpr std::size_t kMaxPageUploadBytes = 2 * 1024 * 1024;
// How long an offered download can be fetched.
inline constexpr int kPageDownloadSeconds = 120;

struct PageServerOptions {
    std::string webRoot;     // the folder served
    std::uint16_t port = 0;  // 0: any free port
    std::string secret;      // the first path segment of every request served (see makeRandomToken)
};

struct PageServerEvents {
    // A page's WebSocket opened; it replaces the one before it (which is closed without an event).
    std::function<void()> connected;
    // One text message of the live page. A message longer than kMaxPageMessageBytes arrives cut to
    // kMaxPageMessageBytes + 1 bytes, so that the receiver can tell it was too large.
    std::function<void(std::string_view text)> message;
    // The live page's WebSocket ended.
    std::function<void()> disconnected;
    // A file the page uploaded (at most kMaxPageUploadBytes; larger ones are refused with 413):
    // its name as the page gave it and its bytes.
    std::function<void(std::string_view name, std::string_view content)> upload;
};

// 32 hexadecimal digits from the system's random source.
std::string makeRandomToken();
// Whether text has the form makeRandomToken gives (32 lower-case hexadecimal digits).
bool isRandomToken(std::string_view text);

// The file below webRoot that a request target names, or nullopt when it names none: bad
// percent-encoding, a NUL, ".." or "." components, a backslash, or a path that leaves webRoot (also
// through a symbolic link). "/" stands for "/index.html"; the query is ignored.
std::optional<std::string> resolvePagePath(const std::string& webRoot, std::string_view target);

// The content type served for a file name.
std::string_view contentTypeFor(std::string_view fileName);

// Collects the frames of one WebSocket message up to a limit: what lies beyond it is dropped, one
// byte past the limit is kept so the receiver sees that the message was too large.
class MessageAssembler {
public:
    explicit MessageAssembler(std::size_t limit) : limit_(limit) {}
    void append(std::string_view bytes);
    // The collected message; resets for the next one.
    std::string take();

private:
    std::size_t limit_;
    std::string text_;
};

class PageServer {
public:
    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds 127.0.0.1 at the port; false and error when that fails (a port in use says so).
    bool start(const PageServerOptions& options, PageServerEvents events, std::string& error);
    std::uint16_t port() const;
    // http://127.0.0.1:<port>/<secret>/index.html
    std::string url() const;

    // To the live page (dropped without one). Messages keep their order; a page that takes none
    // for long is closed rather than queued without bound.
    void post(std::string_view text);
    // A frame of which only the latest matters (telemetry): replaces one not yet sent.
    void postLatest(std::string_view text);
    // Offers content as a file the page can download: its address relative to the page
    // ("download/<random>"), valid for kPageDownloadSeconds; the response names fileName.
    std::string offerDownload(std::string fileName, std::string contentType, std::string content);
    // Closes the live page's WebSocket; no disconnected event follows.
    void closePage();
    bool pageLive() const;

    // Runs the I/O thread on the calling thread until stop().
    void run();
    void stop();
    // Runs task on the I/O thread (from any thread).
    void dispatch(std::function<void()> task);

    // A periodic timer on the I/O thread; starting it again restarts it.
    void startTimer(int periodMs, std::function<void()> tick);
    void stopTimer();
    // Calls handler on the I/O thread when the process is asked to end (SIGINT, SIGTERM).
    void onTerminationSignal(std::function<void()> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::page_server
