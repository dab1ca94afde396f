// The server side of the audio stream protocol (audio_stream_protocol.h): the host's listening
// socket, its connections' requests and replies, and the shared rings it hands out. The audio host
// uses it; its client is audio_devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "system/audio/audio_stream_protocol.h"

namespace ostrel::system {

// The host's listening socket at a path in the system root.
class StreamListener {
public:
    enum class Claim {
        Free,         // nothing there, or the file a stopped host left (removed)
        LiveHost,     // another host answers on the path
        NotASocket,   // something else is in the way
        PathTooLong,  // the path does not fit a socket address
    };

    StreamListener() = default;
    ~StreamListener();
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;

    // Makes path free for listen: a live host keeps it, a stale socket file is removed.
    Claim claim(const std::string& path);
    // Listens on the path claimed, open to every user of the machine; false with error set.
    bool listen(std::string& error);
    // True while the socket file at the path is still the one listen bound (not removed or replaced).
    bool isOurs() const;
    // The descriptor to wait on for new connections (-1 before listen).
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The next pending connection, -1 when there is none; pid and uid receive the peer's process and
    // user id (0 and kUnknownPeerUser when unknown).
    int accept(int& pid, unsigned& uid);
    static constexpr unsigned kUnknownPeerUser = ~0u;
    // Closes the socket and removes its file when it is still ours.
    void close();

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t device_ = 0, inode_ = 0;  // the socket file bound by listen
};

enum class StreamRequestStatus {
    Received,    // a complete, well-formed request
    None,        // nothing to read yet
    PeerClosed,  // the client hung up or the connection failed
    Malformed,   // a message of the wrong size or magic, or an endpoint name without its NUL
};

// Reads one request from a connection without waiting.
StreamRequestStatus receiveStreamRequest(int connection, audio_protocol::Request& request);
// Sends reply without waiting, passing ringFd with it when it is not -1 (ringFd is closed either
// way). False when the reply did not go out whole.
bool sendStreamReply(int connection, const audio_protocol::Reply& reply, int ringFd);
void closeStreamConnection(int connection);

// The shared memory of one stream's ring: an anonymous memory file sealed against resizing (a client
// can neither shrink it under the audio thread nor map anything else in its place), mapped here.
struct StreamRingMemory {
    void* view = nullptr;
    std::size_t bytes = 0;
    int fd = -1;  // to pass to the client with the reply
};

// False when the memory cannot be had.
bool createStreamRing(std::size_t bytes, StreamRingMemory& ring);
// Undoes createStreamRing before the descriptor was passed on.
void discardStreamRing(StreamRingMemory& ring);
// Unmaps a ring whose descriptor went to its client.
void unmapStreamRing(void* view, std::size_t bytes);

}  // namespace ostrel::system
