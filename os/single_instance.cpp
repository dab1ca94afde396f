/*
 * Lets one process per user and name become the first instance and answer one-line requests from
 * later ones. acquire takes an exclusive lock on a file in a private folder; the winner may then
 * call serve, which listens on a socket beside that file from a thread of its own. A process that
 * finds the lock taken can use sendToRunningInstance, which derives the same socket path from the
 * same name. The lock alone decides who is first, and the socket only carries messages.
 */
#include "os/single_instance.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/descriptor.h"
#include "os/error_text.h"
#include "os/paths.h"

namespace ostrel::os {

namespace {

// Checked before each read, so a line can exceed it by less than one buffer: 4095 bytes held plus
// 512 read makes 4607 at most.
constexpr std::size_t kMaxRequestBytes = 4096;

bool socketAddress(const std::string& path, sockaddr_un& address, std::string& error) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The comparison includes equality to leave room for the terminating zero: with the 108 bytes
    // of sun_path on Linux, the longest usable path has 107.
    if (path.size() >= sizeof address.sun_path) {
        error = "the socket path " + path + " is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The kernel records the user id when the peer connects, so the peer cannot choose it. If it
// cannot be read, the peer counts as another user.
bool peerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

// Reads until a line feed, end of file, limit or timeout.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    // One deadline for the whole line: a peer that sends a byte now and then does not gain time,
    // because each poll waits only for what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[512];
    while (line.size() < kMaxRequestBytes && line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Anything after the first line feed is dropped: "a\nb" gives "a". Without a line feed,
    // whatever has arrived is returned, so an empty result may also mean a timeout or a closed
    // connection.
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end
        // the process. send may take only part of the data, so the loop goes on with the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool privateRuntimeFolder(std::string& folder, std::string& error) {
    const std::optional<std::string> runtime = getEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty()) {
        folder = joinPath(*runtime, "ostrelpro-" + systemRootId());
    } else {
        // /tmp is shared by all users, so the user id in the name keeps their folders apart.
        folder = "/tmp/ostrelpro-" + std::to_string(::getuid()) + "-" + systemRootId();
    }
    // An existing folder is accepted at this point, whoever made it; the checks below decide
    // whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + errnoText(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        error = "cannot examine " + folder + ": " + errnoText(errno);
        return false;
    }
    // lstat does not follow a link, so a link fails the folder test. The mask 077 covers the
    // rights of group and others: 0700 passes, while 0750 leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = folder + " is not a private folder of this user";
        return false;
    }
    return true;
}

struct SingleInstance::Impl {
    std::string socketPath;
    int lockFd = -1;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::thread listener;

    // The order matters. stopping is set before shutdown wakes the blocked accept4, so the loop
    // ends. The join comes before close, so the thread cannot use a descriptor number that has
    // been reused. The socket file goes while the lock is still held, because a successor could
    // otherwise have bound its own socket there already. The join also waits for a request being
    // handled.
    ~Impl() {
        stopping = true;
        if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
        if (listener.joinable()) listener.join();
        if (listenFd >= 0) {
            ::close(listenFd);
            ::unlink(socketPath.c_str());
        }
        if (lockFd >= 0) ::close(lockFd);  // releases the lock
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

// An instance is handed out only with First; with the other outcomes the parameter stays
// untouched.
SingleInstance::Outcome SingleInstance::acquire(std::string_view name, std::unique_ptr<SingleInstance>& instance,
                                                std::string& error) {
    std::string folder;
    if (!privateRuntimeFolder(folder, error)) return Outcome::Failed;
    auto impl = std::make_unique<Impl>();
    const std::string lockPath = joinPath(folder, std::string(name) + ".lock");
    impl->socketPath = joinPath(folder, std::string(name) + ".sock");
    // The lock file stays on disk afterwards. If it were deleted, one process could hold a lock on
    // the removed file while another locks a new one of the same name.
    impl->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl->lockFd < 0) {
        error = "cannot open " + lockPath + ": " + errnoText(errno);
        return Outcome::Failed;
    }
    if (::flock(impl->lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Impl is destroyed on this return, but its listenFd is still -1, so the running
        // instance's socket file is not unlinked.
        if (errno == EWOULDBLOCK) return Outcome::AlreadyRunning;
        error = "cannot lock " + lockPath + ": " + errnoText(errno);
        return Outcome::Failed;
    }
    instance.reset(new SingleInstance(std::move(impl)));
    return Outcome::First;
}

// On failure the instance keeps its lock and remains the first one, only without answering
// requests.
bool SingleInstance::serve(std::function<std::string(std::string_view request)> handler, std::string& error) {
    Impl& impl = *impl_;
    sockaddr_un address{};
    if (!socketAddress(impl.socketPath, address, error)) return false;
    // The lock is ours, so a socket left behind by a crashed instance can go.
    ::unlink(impl.socketPath.c_str());
    impl.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.listenFd < 0 || ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl.listenFd, 8) != 0) {
        error = "cannot listen on " + impl.socketPath + ": " + errnoText(errno);
        if (impl.listenFd >= 0) ::close(impl.listenFd);
        // Reset so that the destructor does not close the number a second time.
        impl.listenFd = -1;
        return false;
    }
    // Capturing impl by reference is valid because its destructor joins this thread. The handler
    // runs here and not on the thread that called serve, so data they share needs its own
    // protection. Clients are served one after another.
    impl.listener = std::thread([&impl, handler = std::move(handler)] {
        while (!impl.stopping) {
            const Descriptor client(::accept4(impl.listenFd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) {
                // These two concern a single connection attempt or a signal; other errors,
                // including the one caused by shutdown, end the loop.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            if (peerIsSameUser(client.get())) {
                // The limit of 2 seconds keeps a silent client from holding up the ones behind it
                // for longer.
                const std::string request = readLine(client.get(), 2000);
                const std::string reply = handler(request);
                writeAll(client.get(), reply + "\n");
            }
        }
    });
    return true;
}

std::optional<std::string> sendToRunningInstance(std::string_view name, std::string_view request, std::string& error) {
    std::string folder;
    if (!privateRuntimeFolder(folder, error)) return std::nullopt;
    sockaddr_un address{};
    if (!socketAddress(joinPath(folder, std::string(name) + ".sock"), address, error)) return std::nullopt;
    // The first instance may still be starting: its socket appears shortly after its lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // A new socket for each attempt, since the state of a socket after a failed connect is not
        // specified.
        const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            error = "cannot create a socket: " + errnoText(errno);
            return std::nullopt;
        }
        // Once connected, the function returns whatever happens, so a request is not sent twice. A
        // reply that does not arrive within 10 seconds comes back as an empty string, not as
        // nullopt.
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::optional<std::string> reply;
            if (writeAll(fd.get(), std::string(request) + "\n")) reply = readLine(fd.get(), 10000);
            if (!reply) error = "the running instance did not take the request";
            return reply;
        }
        // Saved at once, because later calls may change errno before the message is built.
        const int code = errno;
        // Checked after connecting, so at least one attempt is made. With pauses of 50 ms, 5
        // seconds allow roughly 100 attempts.
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "no running instance answers (" + errnoText(code) + ")";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace ostrel::os
