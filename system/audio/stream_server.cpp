/*
 * Runs the host's end of a local sequenced-packet socket and makes the shared memory that carries
 * audio samples. Claiming a path comes first, since listening binds the path the claim stored;
 * accepted connections are then read and answered without blocking. A ring is created here, its
 * descriptor travels to the client with a reply, and the host keeps only its mapping. Failures
 * come back as return values, and a failed call to create a ring leaves nothing to release.
 */
#include "system/audio/stream_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/descriptor.h"

namespace ostrel::system {

namespace proto = audio_protocol;

namespace {

bool socketAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave one byte of the zeroed array as its terminating NUL: with Linux's
    // 108-byte sun_path, 107 characters fit and 108 do not.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

StreamListener::~StreamListener() { close(); }

StreamListener::Claim StreamListener::claim(const std::string& path) {
    path_ = path;
    sockaddr_un addr{};
    if (!socketAddress(path_, addr)) return Claim::PathTooLong;
    // A live host answers on the socket; a stale one left only the file.
    const os::Descriptor probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // The probe has to come before the unlink below, which would otherwise take the socket file
    // away from a running host.
    if (probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return Claim::LiveHost;
    }
    struct stat st {};
    // lstat judges the entry itself, so a symbolic link counts as NotASocket even when it points
    // at a socket.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Claim::NotASocket;
        ::unlink(path_.c_str());
    }
    return Claim::Free;
}

bool StreamListener::listen(std::string& error) {
    sockaddr_un addr{};
    if (!socketAddress(path_, addr)) {
        error = "the socket path " + path_ + " is too long";
        return false;
    }
    // Non-blocking, so that accept returns -1 instead of waiting when no connection is pending.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
        error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // Every user of the machine may play audio.
    ::chmod(path_.c_str(), 0666);
    // The identity is taken from the path because fstat on the descriptor would describe the
    // socket object, not its file.
    struct stat bound {};
    if (::lstat(path_.c_str(), &bound) != 0) {
        error = "cannot find the socket " + path_ + " just bound: " + std::strerror(errno);
        return false;
    }
    device_ = static_cast<std::uint64_t>(bound.st_dev);
    inode_ = static_cast<std::uint64_t>(bound.st_ino);
    return true;
}

bool StreamListener::isOurs() const {
    struct stat st {};
    return fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == device_ && static_cast<std::uint64_t>(st.st_ino) == inode_;
}

int StreamListener::accept(int& pid, unsigned& uid) {
    pid = 0;
    uid = kUnknownPeerUser;
    // The accepted socket does not inherit the listener's non-blocking mode, hence MSG_DONTWAIT on
    // each receive and send.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        pid = cred.pid;
        uid = cred.uid;
    }
    return fd;
}

void StreamListener::close() {
    // Makes a repeated call harmless, such as the destructor's after an explicit close.
    if (fd_ < 0) return;
    // Only our own socket: another host may have bound the path since.
    if (isOurs()) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

StreamRequestStatus receiveStreamRequest(int connection, proto::Request& request) {
    request = {};
    const ssize_t n = ::recv(connection, &request, sizeof request, MSG_DONTWAIT);
    // EAGAIN and EINTR leave the connection usable and give None; the caller then holds a zeroed
    // request.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return StreamRequestStatus::PeerClosed;
    if (n < 0) return StreamRequestStatus::None;
    if (n != static_cast<ssize_t>(sizeof request) || request.magic != proto::kMessageMagic ||
        std::memchr(request.endpoint, 0, sizeof request.endpoint) == nullptr) {
        return StreamRequestStatus::Malformed;
    }
    return StreamRequestStatus::Received;
}

bool sendStreamReply(int connection, const proto::Reply& reply, int ringFd) {
    proto::Reply copy = reply;
    iovec iov{&copy, sizeof copy};
    // Aligned because it is accessed as a cmsghdr. CMSG_SPACE counts the trailing padding and
    // CMSG_LEN does not: 24 against 20 bytes on 64-bit Linux.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (ringFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &ringFd, sizeof(int));
    }
    // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE, which ends the process
    // by default.
    const ssize_t sent = ::sendmsg(connection, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (ringFd >= 0) ::close(ringFd);
    return sent == static_cast<ssize_t>(sizeof copy);
}

void closeStreamConnection(int connection) {
    if (connection >= 0) ::close(connection);
}

bool createStreamRing(std::size_t bytes, StreamRingMemory& ring) {
    ring = {};
    const int memory = ::memfd_create("ostrel-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void* view = MAP_FAILED;
    // The size is set before sealing, as F_SEAL_GROW would refuse the ftruncate. F_SEAL_SEAL then
    // fixes the set of seals, so the client cannot add one either.
    if (memory >= 0 && ::ftruncate(memory, static_cast<off_t>(bytes)) == 0 &&
        ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    }
    if (view == MAP_FAILED) {
        if (memory >= 0) ::close(memory);
        return false;
    }
    ring.view = view;
    ring.bytes = bytes;
    ring.fd = memory;
    return true;
}

// Not for use after sendStreamReply was given ring.fd: that call closed it, and its number may
// already belong to another file.
void discardStreamRing(StreamRingMemory& ring) {
    if (ring.view != nullptr) ::munmap(ring.view, ring.bytes);
    if (ring.fd >= 0) ::close(ring.fd);
    ring = {};
}

void unmapStreamRing(void* view, std::size_t bytes) {
    if (view != nullptr) ::munmap(view, bytes);
}

}  // namespace ostrel::system
