#include "page_server/page_server.h"

#include <algorithm>
#include <array>
#include <utility>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/text.h"

namespace ostrel::page_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// This and kMaxQueuedBytes bound the ordered messages that still wait; the message being written
// and the latest state are not counted.
constexpr std::size_t kMaxQueuedMessages = 256;
// How long the accept loop waits after a failed accept (no descriptor left): doubling up to a second.
constexpr std::chrono::milliseconds kFirstAcceptDelay{10};
constexpr std::chrono::milliseconds kLongestAcceptDelay{1000};
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// The address of every page holds the secret: nothing the page leads to may learn it.
constexpr const char* kReferrerPolicy = "Referrer-Policy";
constexpr const char* kNoReferrer = "no-referrer";
// Close codes the page understands: it does not reconnect after these.
constexpr std::uint16_t kCloseReplaced = 4000;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A percent sign needs two hex digits after it: "%41" gives "A", while "%4" or "%zz" makes the
// whole text invalid. The result can hold a zero byte or a slash, which is why resolvePagePath
// checks the decoded text.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Gathers the differences of all bytes instead of leaving at the first one, so the time taken does
// not depend on where the texts differ. Only unequal lengths return early.
bool equalsConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The percent-decoded value of a query parameter of target, empty when absent or badly encoded.
std::string queryParameter(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // A parameter without "=" is passed over, and the first match decides, even when its value
        // cannot be decoded.
        if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
            std::string value(pair.substr(eq + 1));
            // Plus signs turn into spaces before the percent decoding, so that an encoded plus
            // survives: "a+b%2B" becomes "a b+".
            for (char& c : value) {
                if (c == '+') c = ' ';
            }
            return percentDecode(value).value_or(std::string());
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Content-Disposition for a download: an ASCII name for old readers (anything else, and the
// characters that would end the quoted string, as underscores) and the exact UTF-8 name encoded.
std::string contentDisposition(std::string_view fileName) {
    std::string ascii;
    for (const char ch : fileName) {
        const auto c = static_cast<unsigned char>(ch);
        // Works byte by byte, so a letter of two UTF-8 bytes becomes two underscores: "é.txt" is
        // offered as "__.txt" to readers that ignore filename*.
        ascii.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? ch : '_');
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percentEncode(fileName);
}

}  // namespace

// Four 32-bit words of eight hex digits each give 32 lower-case characters, the form that
// isRandomToken accepts.
std::string makeRandomToken() {
    std::random_device device;  // the system's random source
    std::string token;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = device();
        for (int k = 0; k < 8; ++k) {
            token.push_back(kHexDigitsLower[word & 15u]);
            word >>= 4;
        }
    }
    return token;
}

// Checks the form only, not whether the token was ever handed out; upper-case digits are refused.
bool isRandomToken(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Maps a request target to an existing regular file below webRoot, or nullopt. The text is checked
// first, segment by segment, and then the resolved path, because a symbolic link can lead out of
// the root without any ".." in the request.
std::optional<std::string> resolvePagePath(const std::string& webRoot, std::string_view target) {
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.front() != '/') return std::nullopt;
    // Decoding comes before the split, so an encoded "%2e%2e%2f" meets the same segment check as a
    // plain "../".
    const std::optional<std::string> decoded = percentDecode(path);
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::string relative;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "." || segment == "..") return std::nullopt;
        if (!segment.empty()) {
            if (!relative.empty()) relative.push_back('/');
            relative.append(segment);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Empty segments were dropped above, so "/" gives "index.html", "/a//b" gives "a/b" and "/a/"
    // gives "a/index.html".
    if (relative.empty() || decoded->back() == '/') relative += relative.empty() ? "index.html" : "/index.html";

    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(webRoot, ec);
    if (ec) return std::nullopt;
    // This also fails for a file that does not exist, which ends as nullopt like every other
    // refusal here.
    const std::filesystem::path file = std::filesystem::canonical(root / relative, ec);
    if (ec) return std::nullopt;
    // Whatever links lie on the way, the file itself must lie below the root.
    const std::string rootText = root.string() + "/";
    // The slash at the end of rootText matters: with the root /srv/web, the file /srv/web2/a must
    // not pass as lying below it.
    if (file.string().compare(0, rootText.size(), rootText) != 0) return std::nullopt;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file.string();
}

std::string_view contentTypeFor(std::string_view fileName) {
    // The caller passes a whole path. If only a folder has a dot, as in /srv/web.d/readme, the
    // extension comes out as "d/readme", matches nothing and falls to the general binary type.
    const auto dot = fileName.find_last_of('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : asciiLower(fileName.substr(dot + 1));
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

// Keeps at most one byte more than the limit and drops the rest. With a limit of 10, a message of
// 50 bytes is kept as 11, so memory stays bounded and the extra byte still shows that the message
// was too long.
void MessageAssembler::append(std::string_view bytes) {
    if (text_.size() > limit_) return;
    const std::size_t room = limit_ + 1 - text_.size();
    text_.append(bytes.substr(0, room));
}

std::string MessageAssembler::take() {
    std::string out = std::move(text_);
    // A moved-from string has an unspecified value, so it is cleared before the next message is
    // assembled.
    text_.clear();
    return out;
}

// ---------------------------------------------------------------------------------------------

class PageSocket;

struct PageServer::Impl {
    // Must stay the first member: the acceptor, timers and signal set below use it and are
    // destroyed before it. Handlers still pending are destroyed with it, and with them the
    // exchanges and sockets they own.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer timer{ioc};
    net::steady_timer acceptRetry{ioc};
    std::chrono::milliseconds acceptDelay = kFirstAcceptDelay;
    net::signal_set signals{ioc};
    std::chrono::milliseconds period{33};
    std::function<void()> tick;
    // Raised by each startTimer and stopTimer. A tick handler carries the value it was armed with
    // and does nothing once the two differ, which also covers a handler already queued when the
    // timer was cancelled.
    std::uint64_t timerGeneration = 0;
    PageServerOptions options;
    PageServerEvents events;
    std::uint16_t port = 0;
    // The one page that receives posts and whose messages are passed on; null while none is
    // connected. A socket that was replaced or closed may live on in its own handlers without
    // being this one.
    std::shared_ptr<PageSocket> live;
    struct Download {
        std::string fileName, contentType, content;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Download> downloads;  // by their random name

    void accept();
    void pruneDownloads();
    void armTimer(std::uint64_t generation);
    void adopt(std::shared_ptr<PageSocket> socket);
    void ended(PageSocket* socket);
};

// One WebSocket connection. A read loop runs from the handshake until an error, and at most one
// write is under way at a time. Outgoing text waits either in an ordered queue or in a single slot
// for the latest state.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
public:
    PageSocket(PageServer::Impl& server, tcp::socket socket)
        : server_(server), ws_(std::move(socket)), assembler_(kMaxPageMessageBytes) {}

    void accept(http::request<http::string_body> request) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        timeouts.idle_timeout = std::chrono::seconds(60);
        timeouts.keep_alive_pings = true;  // a vanished page is noticed within a minute
        ws_.set_option(timeouts);
        ws_.read_message_max(0);  // the assembler bounds what is kept
        ws_.auto_fragment(false);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // Adopted only after the handshake, so a failed attempt does not push out the page
            // that works, and before the first read, because read() drops messages of a socket
            // that is not live.
            self->server_.adopt(self);
            self->read();
        });
    }

    void send(std::string_view text, bool latest) {
        if (closing_) return;
        if (latest) {
            // Overwrites a state that has not gone out yet: of three states posted during one slow
            // write, only the third is sent.
            latest_.assign(text);
            hasLatest_ = true;
        } else {
            if (queue_.size() >= kMaxQueuedMessages || queuedBytes_ + text.size() > kMaxQueuedBytes) {
                // The page takes nothing: treat it as gone rather than queue without bound. A close
                // frame would wait behind the stuck write, so the connection is dropped at once
                // (a page that was only slow reconnects and asks for the state again).
                abort();
                return;
            }
            queue_.emplace_back(text);
            queuedBytes_ += text.size();
        }
        write();
    }

    void close(std::uint16_t code, std::string_view reason) {
        if (closing_) return;
        closing_ = true;
        queue_.clear();
        hasLatest_ = false;
        // The message under way is finished first, and its completion handler in write() then
        // sends the close. What was still queued has been dropped above.
        if (writing_) {
            pendingClose_ = websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
            return;
        }
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())), [self = shared_from_this()](beast::error_code) {});
    }

private:
    // Closing the socket makes the pending read fail, and that read reports the end through
    // ended(). The callbacks are therefore not run from inside send().
    void abort() {
        closing_ = true;
        queue_.clear();
        hasLatest_ = false;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ignored;
        socket.set_option(net::socket_base::linger(true, 0), ignored);  // reset, do not drain
        socket.close(ignored);
    }

    void read() {
        ws_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->server_.ended(self.get());
            self->assembler_.append(std::string_view(self->chunk_.data(), n));
            if (self->ws_.is_message_done()) {
                // Taken even when the message is then dropped, such as a binary one or one from a
                // replaced page; otherwise its bytes would stand at the front of the next message.
                std::string text = self->assembler_.take();
                if (self->ws_.got_text() && !self->closing_ && self->server_.live.get() == self.get() &&
                    self->server_.events.message) {
                    self->server_.events.message(text);
                }
            }
            self->read();
        });
    }

    // Starts the next write if none is running. Ordered messages go before the latest state, and
    // the completion handler calls this again until both are empty.
    void write() {
        if (writing_) return;
        if (!queue_.empty()) {
            current_ = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= current_.size();
        } else if (hasLatest_) {
            // Both strings stay with the socket, so their memory is used again for the next state.
            current_.swap(latest_);
            hasLatest_ = false;
        } else {
            return;
        }
        writing_ = true;
        ws_.text(true);
        // The buffer only points into current_, so current_ must not change until the handler
        // runs; writing_ guards that.
        ws_.async_write(net::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            // Nothing is reported here: a broken connection also ends the read loop, which tells
            // the server once.
            if (ec) return;
            if (self->pendingClose_) {
                auto reason = *self->pendingClose_;
                self->pendingClose_.reset();
                self->ws_.async_close(reason, [self](beast::error_code) {});
                return;
            }
            self->write();
        });
    }

    PageServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::array<char, 65536> chunk_{};
    MessageAssembler assembler_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::string latest_;
    bool hasLatest_ = false;
    std::string current_;
    bool writing_ = false;
    bool closing_ = false;
    std::optional<websocket::close_reason> pendingClose_;
};

// One HTTP connection, which serves requests one after another while it is kept alive. The handler
// of the operation under way owns the object, so it ends by itself when no further operation is
// started.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    HttpExchange(PageServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void read() {
        // A parser handles a single message, so each request gets a new one. The buffer stays,
        // since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        // One deadline for header, body and reply, renewed only by the next read(). It also ends a
        // kept-alive connection that stays idle.
        stream_.expires_after(std::chrono::seconds(30));
        // The header first: only an upload may bring a body of file size.
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            const bool upload = self->parser_->get().method() == http::verb::post;
            self->parser_->body_limit(upload ? kMaxPageUploadBytes : 64 * 1024);
            http::async_read(self->stream_, self->buffer_, *self->parser_, [self, upload](beast::error_code ec2, std::size_t) {
                if (ec2 == http::error::body_limit && upload) {
                    return self->respondError(self->parser_->get(), http::status::payload_too_large,
                                              "The file is larger than 2 MiB.");
                }
                // Other failures get no reply; the exchange loses its last owner here and the
                // connection closes.
                if (ec2) return;
                self->handle(self->parser_->release());
            });
        });
    }

private:
    using Request = http::request<http::string_body>;

    std::string hostName(std::string_view host) const { return std::string(host) + ":" + std::to_string(server_.port); }

    bool hostAllowed(std::string_view host) const {
        const std::string h = asciiLower(host);
        return h == hostName("127.0.0.1") || h == hostName("localhost");
    }

    bool originAllowed(std::string_view origin) const {
        const std::string o = asciiLower(origin);
        return o == "http://" + hostName("127.0.0.1") || o == "http://" + hostName("localhost");
    }

    // The order matters: host, origin and secret are checked before the request can reach the
    // socket, the upload callback, a download or a file.
    void handle(Request request) {
        const std::string_view target(request.target().data(), request.target().size());
        const bool upgrade = websocket::is_upgrade(request);
        const auto host = request.find(http::field::host);
        const auto origin = request.find(http::field::origin);
        if (host == request.end() || !hostAllowed(std::string_view(host->value().data(), host->value().size()))) {
            return respondError(request, http::status::forbidden, "The Host header does not name this server.");
        }
        // A browser always names the page's origin on the upgrade and on a POST; pages of other sites
        // are refused.
        const bool post = request.method() == http::verb::post;
        // A GET without an Origin header passes, as browsers send none when the user simply opens
        // the address.
        if ((origin != request.end() && !originAllowed(std::string_view(origin->value().data(), origin->value().size()))) ||
            ((upgrade || post) && origin == request.end())) {
            return respondError(request, http::status::forbidden, "Requests from other origins are refused.");
        }
        // Below /<secret>/ or nothing: the page's own files and socket are all that is served.
        const std::string_view secret = server_.options.secret;
        const std::string_view path = target.substr(0, target.find_first_of("?#"));
        // With a secret of 32 characters, the path needs a slash at 0, the secret at 1 to 32 and a
        // slash at 33. The length test comes first so that index 33 exists. An empty secret
        // refuses every request.
        const bool secretOk = !secret.empty() && path.size() > secret.size() + 1 && path.front() == '/' &&
                              path[secret.size() + 1] == '/' &&
                              equalsConstantTime(path.substr(1, secret.size()), secret);
        if (!secretOk) return respondError(request, http::status::forbidden, "The address does not name this studio's page.");
        // Starts at the slash after the secret, so what follows is again a path that begins with
        // "/".
        const std::string_view inner = target.substr(secret.size() + 1);
        if (upgrade) {
            if (inner.substr(0, inner.find_first_of("?#")) != kPageSocketPath) {
                return respondError(request, http::status::not_found, "Not found.");
            }
            // The connection moves to the PageSocket. This exchange starts no further operation
            // and ends when the handler returns.
            auto socket = std::make_shared<PageSocket>(server_, stream_.release_socket());
            socket->accept(std::move(request));
            return;
        }
        const std::string_view innerPath = inner.substr(0, inner.find_first_of("?#"));
        if (post) {
            if (innerPath != kPageUploadPath) return respondError(request, http::status::not_found, "Not found.");
            if (server_.events.upload) server_.events.upload(queryParameter(inner, "name"), request.body());
            return respondEmpty(request);
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return respondError(request, http::status::method_not_allowed, "Only GET, HEAD and uploads are served.");
        }
        if (innerPath.substr(0, kPageDownloadPrefix.size()) == kPageDownloadPrefix) {
            return respondDownload(request, innerPath.substr(kPageDownloadPrefix.size()));
        }
        const std::optional<std::string> file = resolvePagePath(server_.options.webRoot, inner);
        std::string body;
        if (file) {
            std::ifstream in(*file, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            if (!in.bad()) body = content.str();
        }
        if (!file) return respondError(request, http::status::not_found, "Not found.");

        http::response<http::string_body> response{http::status::ok, request.version()};
        const std::string_view type = contentTypeFor(*file);
        response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(kReferrerPolicy, kNoReferrer);
        response.keep_alive(request.keep_alive());
        // A HEAD reply states the length that a GET would have, but carries no body.
        if (request.method() == http::verb::head) {
            response.content_length(body.size());
        } else {
            response.body() = std::move(body);
            response.prepare_payload();
        }
        send(std::move(response));
    }

    void respondEmpty(const Request& request) {
        http::response<http::string_body> response{http::status::no_content, request.version()};
        response.set(http::field::cache_control, "no-store");
        response.set(kReferrerPolicy, kNoReferrer);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        send(std::move(response));
    }

    void respondDownload(const Request& request, std::string_view name) {
        // Expired entries are removed here and in offerDownload, not by a timer, so without this
        // call a late request could still be served.
        server_.pruneDownloads();
        const auto found = server_.downloads.find(std::string(name));
        if (found == server_.downloads.end()) {
            return respondError(request, http::status::not_found, "This download is no longer offered; export again.");
        }
        const PageServer::Impl::Download& download = found->second;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, download.contentType);
        response.set(http::field::content_disposition, contentDisposition(download.fileName));
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(kReferrerPolicy, kNoReferrer);
        response.keep_alive(request.keep_alive());
        if (request.method() == http::verb::head) {
            response.content_length(download.content.size());
        } else {
            // Copied, not moved: the entry stays on offer and can be fetched again until it
            // expires.
            response.body() = download.content;
            response.prepare_payload();
        }
        send(std::move(response));
    }

    void respondError(const Request& request, http::status status, std::string_view text) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.set(kReferrerPolicy, kNoReferrer);
        // After an upload over the limit, the rest of its body is still unread on the connection,
        // so no further request could be parsed from it.
        response.keep_alive(false);
        response.body() = std::string(text) + "\n";
        response.prepare_payload();
        send(std::move(response));
    }

    void send(http::response<http::string_body> response) {
        // async_write keeps only a reference to the message; the handler's shared pointer holds it
        // until the write is done.
        auto message = std::make_shared<http::response<http::string_body>>(std::move(response));
        http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (message->keep_alive()) return self->read();
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    PageServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void PageServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open()) return;
        // An aborted connection means just that this client left before it was accepted, so the
        // loop goes on at once without a delay.
        if (ec && ec != net::error::connection_aborted) {
            // Out of descriptors (or another lasting failure): the waiting connection stays in the
            // queue, so accepting again at once would spin. Wait, longer each time, while the live
            // page and the exchanges under way go on; they free descriptors as they end.
            acceptRetry.expires_after(acceptDelay);
            // Successive failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each time.
            // The next accept that does not fail this way starts again at 10.
            acceptDelay = std::min(acceptDelay * 2, kLongestAcceptDelay);
            acceptRetry.async_wait([this](beast::error_code waitError) {
                if (!waitError) accept();
            });
            return;
        }
        acceptDelay = kFirstAcceptDelay;
        if (!ec) {
            // Small messages both ways: send each at once instead of waiting for an acknowledgement.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpExchange>(*this, std::move(socket))->read();
        }
        accept();
    });
}

void PageServer::Impl::pruneDownloads() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = downloads.begin(); it != downloads.end();) {
        it = it->second.expires <= now ? downloads.erase(it) : std::next(it);
    }
}

void PageServer::Impl::armTimer(std::uint64_t generation) {
    // Counts from the planned time and not from now, so small delays do not add up. With a period
    // of 33 ms, a tick due at 100 but run at 110 is followed by one due at 133. One run only at
    // 200 moves the base to 200, and the next is due at 233.
    timer.expires_at(timer.expiry() + period);
    timer.async_wait([this, generation](beast::error_code ec) {
        if (ec || generation != timerGeneration) return;
        // A late tick is not repeated: the next one is due one period from now.
        if (timer.expiry() + period < std::chrono::steady_clock::now()) timer.expires_at(std::chrono::steady_clock::now());
        if (tick) tick();
        // The tick itself may have stopped or restarted the timer; arming again with the old
        // generation would disturb the new schedule.
        if (generation == timerGeneration) armTimer(generation);
    });
}

void PageServer::Impl::adopt(std::shared_ptr<PageSocket> socket) {
    if (live) live->close(kCloseReplaced, "replaced by another page");
    // The old socket is no longer live when its read fails, so ended() ignores it. A replacement
    // therefore calls connected again without a disconnected in between.
    live = std::move(socket);
    if (events.connected) events.connected();
}

void PageServer::Impl::ended(PageSocket* socket) {
    if (live.get() != socket) return;
    live.reset();
    if (events.disconnected) events.disconnected();
}

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {}
PageServer::~PageServer() {
    impl_->live.reset();
    impl_->ioc.stop();
}

// Only opens the port and queues the first accept; connections are served once run() is called. On
// failure the acceptor is closed again, so another start() can open it anew.
bool PageServer::start(const PageServerOptions& options, PageServerEvents events, std::string& error) {
    Impl& impl = *impl_;
    impl.options = options;
    impl.events = std::move(events);
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
    impl.acceptor.open(endpoint.protocol(), ec);
    // Must come before bind. It lets a restarted program take the port while old connections to it
    // are still winding down.
    if (!ec) impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec == net::error::address_in_use) {
            error = "port " + std::to_string(options.port) + " on 127.0.0.1 is already in use";
        } else {
            error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message();
        }
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        return false;
    }
    // Read back from the socket, because with port 0 the system picks one. url() and the host and
    // origin checks need the real number.
    impl.port = impl.acceptor.local_endpoint().port();
    impl.accept();
    return true;
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->options.secret + "/index.html";
}

// Without a live page the text is dropped, not kept for the next one; a new page has to be given
// its state from the connected event on.
void PageServer::post(std::string_view text) {
    if (impl_->live) impl_->live->send(text, false);
}

void PageServer::postLatest(std::string_view text) {
    if (impl_->live) impl_->live->send(text, true);
}

std::string PageServer::offerDownload(std::string fileName, std::string contentType, std::string content) {
    Impl& impl = *impl_;
    impl.pruneDownloads();
    // A few at a time are plenty for one page; the oldest goes first.
    constexpr std::size_t kMaxOffered = 8;
    while (impl.downloads.size() >= kMaxOffered) {
        // Each entry gets the same lifetime, so the one that expires first is also the oldest.
        // With eight on offer, one goes before the ninth is added.
        auto oldest = impl.downloads.begin();
        for (auto it = impl.downloads.begin(); it != impl.downloads.end(); ++it) {
            if (it->second.expires < oldest->second.expires) oldest = it;
        }
        impl.downloads.erase(oldest);
    }
    const std::string name = makeRandomToken();
    impl.downloads[name] = {std::move(fileName), std::move(contentType), std::move(content),
                            std::chrono::steady_clock::now() + std::chrono::seconds(kPageDownloadSeconds)};
    // Without the leading slash the address is relative: from /<secret>/index.html it resolves
    // below the secret, where handle() expects it.
    return std::string(kPageDownloadPrefix.substr(1)) + name;
}

void PageServer::closePage() {
    if (!impl_->live) return;
    impl_->live->close(static_cast<std::uint16_t>(websocket::close_code::normal), "closed by the studio");
    // Dropped at once, so pageLive() is false from here on and the disconnected event does not
    // come for a page closed this way. The socket's own handlers keep it alive until the close is
    // done.
    impl_->live.reset();
}

bool PageServer::pageLive() const { return impl_->live != nullptr; }

void PageServer::run() { impl_->ioc.run(); }

void PageServer::stop() { impl_->ioc.stop(); }

// Runs the task later on the thread inside run(), so it may use the server's state without a lock;
// io_context accepts posts from any thread.
void PageServer::dispatch(std::function<void()> task) { net::post(impl_->ioc, std::move(task)); }

void PageServer::startTimer(int periodMs, std::function<void()> tick) {
    Impl& impl = *impl_;
    impl.tick = std::move(tick);
    impl.period = std::chrono::milliseconds(periodMs);
    // armTimer adds one period to this, so the first tick comes one period from now and not at
    // once.
    impl.timer.expires_at(std::chrono::steady_clock::now());
    impl.armTimer(++impl.timerGeneration);
}

void PageServer::stopTimer() {
    ++impl_->timerGeneration;
    impl_->timer.cancel();
}

void PageServer::onTerminationSignal(std::function<void()> handler) {
    Impl& impl = *impl_;
    impl.signals.add(SIGINT);
    impl.signals.add(SIGTERM);
    // Waits once, so the handler runs for the first signal only. Later ones are still caught by
    // the set and neither end the process nor call the handler again.
    impl.signals.async_wait([handler = std::move(handler)](beast::error_code ec, int) {
        if (!ec) handler();
    });
}

}  // namespace ostrel::page_server
