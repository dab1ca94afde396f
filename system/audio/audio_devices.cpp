/*
 * Looks up active render endpoints in the registry and exchanges requests with the audio host over
 * a Unix socket to read volume and to open render streams. Device identifiers pass through
 * resolveEndpoint before they reach the host; exchange then carries one fixed-size request and its
 * reply. A render stream is built in order: activate fetches the mix format, initialize maps a
 * ring shared with the host, and getRenderClient hands the same Stream to the render client.
 * Samples go from the staging buffer into the ring in alternating getBuffer and releaseBuffer
 * calls, while atomic counters and flags in the ring header coordinate with the host.
 */
#include "system/audio/audio_devices.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/text.h"
#include "os/descriptor.h"
#include "system/audio/audio_stream_protocol.h"
#include "os/paths.h"
#include "system/registry/registry.h"

namespace ostrel::system {

namespace audio_protocol {
std::string socketPath() { return os::joinPath(os::systemRoot(), kSocketName); }
}  // namespace audio_protocol

namespace {

namespace proto = audio_protocol;

// A host that does not answer within this time is treated as not running.
constexpr int kReplyTimeoutMs = 5000;
// Longer requests are shortened to this value, not refused.
constexpr HNSTIME kMaxBufferDuration = 20'000'000;  // 2 s

using Socket = os::Descriptor;

// Makes a new connection each time and assigns out only on success. A path that does not fit and a
// refused connection both read as a host that is not running.
HRESULT connectToHost(Socket& out) {
    const std::string path = proto::socketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= so that a zero byte remains after the path in the zeroed address.
    if (path.size() >= sizeof addr.sun_path) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // SOCK_SEQPACKET keeps message boundaries, so one send is one Request and one recvmsg is one
    // Reply. The exact size comparisons in exchange depend on that.
    Socket s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return hresultFromWin32(8);  // not enough memory/resources
    int rc;
    do {
        rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    out = std::move(s);
    return S_OK;
}

// One request and its reply; *fd receives a descriptor passed with the reply (closed when fd is null).
HRESULT exchange(const Socket& s, const proto::Request& request, proto::Reply& reply, os::Descriptor* fd = nullptr) {
    // Emptied first, so that after a failure the caller never holds a descriptor from an earlier
    // exchange.
    if (fd != nullptr) fd->reset();
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a host that has gone away would raise SIGPIPE and could
        // end the process instead of returning an error.
        n = ::send(s.get(), &request, sizeof request, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof request)) return AUDCLNT_E_SERVICE_NOT_RUNNING;

    pollfd p{s.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, kReplyTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    // Zero means the time ran out. A hangup makes poll return a positive count, and the size check
    // after recvmsg then rejects the empty read.
    if (rc <= 0) return AUDCLNT_E_SERVICE_NOT_RUNNING;

    iovec iov{&reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    do {
        n = ::recvmsg(s.get(), &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Takes ownership before the reply is checked, so a descriptor that came with a malformed
    // reply is closed on the early return.
    os::Descriptor received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
            received.reset(passed);
        }
    }
    // Only the transport and the framing are judged here. The host's own verdict is in reply.hr,
    // which callers test separately after this returns S_OK.
    if (n != static_cast<ssize_t>(sizeof reply) || reply.magic != proto::kMessageMagic) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (fd != nullptr) *fd = std::move(received);
    return S_OK;
}

// Zero initialisation leaves the fields an operation does not use at zero and keeps endpoint
// terminated, since at most its size minus one is copied.
proto::Request makeRequest(proto::Op op, const std::string& guid) {
    proto::Request r{};
    r.magic = proto::kMessageMagic;
    r.op = static_cast<std::uint32_t>(op);
    std::memcpy(r.endpoint, guid.data(), std::min(guid.size(), sizeof r.endpoint - 1));
    return r;
}

// The registry name of an active render endpoint named by a device identifier, or E_NOTFOUND.
HRESULT resolveEndpoint(std::string_view deviceId, std::string& guid) {
    // The <= also refuses the bare prefix with no name behind it. Only the identifier is
    // lowercased, so the prefix constant has to be lowercase itself.
    if (deviceId.size() <= kRenderDeviceIdPrefix.size() ||
        asciiLower(deviceId.substr(0, kRenderDeviceIdPrefix.size())) != kRenderDeviceIdPrefix) {
        return E_NOTFOUND;
    }
    const std::string_view name = endpointKeyName(deviceId);
    // The name is appended to a registry path, so a separator in it could select a different key.
    // The length limit keeps makeRequest from truncating it.
    if (name.empty() || name.size() >= sizeof(proto::Request::endpoint) ||
        name.find_first_of("\\/") != std::string_view::npos) {
        return E_NOTFOUND;
    }
    RegKey key;
    if (regOpenKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + std::string(name), kRegRead, key) !=
        kErrorSuccess) {
        return E_NOTFOUND;
    }
    std::uint32_t type = 0, state = 0, size = sizeof state;
    if (regQueryValue(key, kDeviceStateValue, &type, reinterpret_cast<std::uint8_t*>(&state), &size) !=
            kErrorSuccess ||
        type != kRegDword || size != sizeof state || state != DEVICE_STATE_ACTIVE) {
        return E_NOTFOUND;
    }
    guid = std::string(name);
    return S_OK;
}

}  // namespace

std::string renderDeviceId(std::string_view guid) { return std::string(kRenderDeviceIdPrefix) + std::string(guid); }

// Returns what follows the last dot: "{0.0.0}.{abc}" gives "{abc}". Without a dot the whole
// identifier comes back, and a trailing dot gives an empty name, which resolveEndpoint refuses.
// The view points into the caller's string.
std::string_view endpointKeyName(std::string_view deviceId) {
    const std::size_t dot = deviceId.rfind('.');
    return dot == std::string_view::npos ? deviceId : deviceId.substr(dot + 1);
}

HRESULT enumerateActiveRenderEndpoints(std::vector<std::string>& deviceIds) {
    deviceIds.clear();
    RegKey render;
    const RegStatus st = regOpenKey(RegRoot::LocalMachine, kRenderEndpointsKey, kRegRead, render);
    if (st == kErrorFileNotFound) return S_OK;  // no endpoint registered yet
    if (st != kErrorSuccess) return hresultFromWin32(st);
    for (std::uint32_t i = 0;; ++i) {
        std::string name;
        // Any enumeration error ends the loop, and the endpoints collected so far are returned
        // with S_OK.
        if (regEnumKey(render, i, name) != kErrorSuccess) break;
        std::string guid;
        if (resolveEndpoint(renderDeviceId(name), guid) == S_OK) deviceIds.push_back(renderDeviceId(name));
    }
    return S_OK;
}

// The registry value holds the endpoint's key name, not a full identifier, so the prefix is added
// here. A default that is no longer active gives E_NOTFOUND with no fallback to another endpoint.
HRESULT getDefaultRenderEndpoint(std::string& deviceId) {
    deviceId.clear();
    RegKey audio;
    if (regOpenKey(RegRoot::LocalMachine, kAudioEndpointsKey, kRegRead, audio) != kErrorSuccess) return E_NOTFOUND;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (regGetValue(audio, kDefaultRenderEndpointValue, type, data) != kErrorSuccess || type != kRegSz) {
        return E_NOTFOUND;
    }
    const std::string id = renderDeviceId(regSzFromData(data));
    std::string guid;
    if (resolveEndpoint(id, guid) != S_OK) return E_NOTFOUND;
    deviceId = id;
    return S_OK;
}

// ---- endpoint volume ----

HRESULT AudioEndpointVolume::activate(std::string_view deviceId) {
    // Cleared first, so a failed activation leaves the object unusable even if an earlier one had
    // succeeded.
    active_ = false;
    std::string guid;
    if (const HRESULT hr = resolveEndpoint(deviceId, guid); failed(hr)) return hr;
    Socket s;
    if (const HRESULT hr = connectToHost(s); failed(hr)) return hr;
    proto::Reply reply{};
    // The volume in this reply is dropped; the request only proves that the host is running and
    // accepts the endpoint.
    if (const HRESULT hr = exchange(s, makeRequest(proto::Op::GetVolume, guid), reply); failed(hr)) return hr;
    if (failed(reply.hr)) return reply.hr;
    guid_ = guid;
    active_ = true;
    return S_OK;
}

// Connects anew for each reading and holds no socket in between, so a host restarted after
// activate can still answer. level is untouched on failure.
HRESULT AudioEndpointVolume::getMasterVolumeLevelScalar(float& level) {
    if (!active_) return AUDCLNT_E_NOT_INITIALIZED;
    Socket s;
    if (const HRESULT hr = connectToHost(s); failed(hr)) return hr;
    proto::Reply reply{};
    if (const HRESULT hr = exchange(s, makeRequest(proto::Op::GetVolume, guid_), reply); failed(hr)) return hr;
    if (failed(reply.hr)) return reply.hr;
    level = reply.volume;
    return S_OK;
}

// ---- render stream ----

namespace audio_client_detail {

// Shared by AudioClient and AudioRenderClient through shared_ptr, so the mapping and the socket
// last until the later of the two lets go.
struct Stream {
    Socket socket;
    std::string guid;
    proto::Reply mix{};  // channels, rate, mask, period of the endpoint
    bool haveMix = false;

    // After initialize:
    bool initialized = false;
    // Start of the shared mapping, or null until initialize succeeds. ringData points into the
    // same mapping, so both end with the munmap.
    proto::RingHeader* ring = nullptr;
    float* ringData = nullptr;
    std::size_t mappedBytes = 0;
    std::uint32_t channels = 0;
    std::uint32_t capacity = 0;
    bool started = false;
    std::vector<float> staging;  // what getBuffer hands out; copied into the ring on release
    // The frames granted by the last getBuffer and the upper limit for releaseBuffer; meaningful
    // only while bufferOut is true.
    std::uint32_t pendingFrames = 0;
    bool bufferOut = false;

    ~Stream() {
        if (ring != nullptr) {
            // Must come before the munmap, and tells the host that this side has stopped. The
            // socket member closes only after this body has run.
            std::atomic_ref<std::uint32_t>(ring->started).store(0, std::memory_order_release);
            ::munmap(ring, mappedBytes);
        }
    }

    // Reads through ring without a null test, so callers check initialized first.
    bool invalidated() const {
        if (std::atomic_ref<std::uint32_t>(ring->invalidated).load(std::memory_order_acquire) != 0) return true;
        // A host that died leaves the flag unset; its end of the socket is gone then.
        pollfd p{socket.get(), POLLIN, 0};
        // The zero timeout keeps this from blocking. POLLIN counts as loss too: no reply is
        // outstanding once the stream is open, and a closed peer makes the socket readable.
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
    }

    std::uint32_t padding() const {
        // This side alone advances writtenFrames, so relaxed is enough; readFrames is not written
        // here and needs acquire. With 1000 written and 760 read, 240 frames are queued. Clamping
        // to 0..capacity keeps the subtraction in getBuffer from wrapping.
        const std::uint64_t w = std::atomic_ref<std::uint64_t>(ring->writtenFrames).load(std::memory_order_relaxed);
        const std::uint64_t r = std::atomic_ref<std::uint64_t>(ring->readFrames).load(std::memory_order_acquire);
        return w >= r ? static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, capacity)) : 0;
    }
};

}  // namespace audio_client_detail

using audio_client_detail::Stream;

AudioClient::AudioClient() = default;
AudioClient::~AudioClient() = default;

// stream_ is set only after every step has succeeded, so a failed activation can be repeated. The
// connection stays open and later carries the OpenStream request.
HRESULT AudioClient::activate(std::string_view deviceId) {
    if (stream_ != nullptr) return AUDCLNT_E_ALREADY_INITIALIZED;
    std::string guid;
    if (const HRESULT hr = resolveEndpoint(deviceId, guid); failed(hr)) return hr;
    auto stream = std::make_shared<Stream>();
    if (const HRESULT hr = connectToHost(stream->socket); failed(hr)) return hr;
    if (const HRESULT hr = exchange(stream->socket, makeRequest(proto::Op::GetMixFormat, guid), stream->mix);
        failed(hr)) {
        return hr;
    }
    if (failed(stream->mix.hr)) return stream->mix.hr;
    stream->guid = guid;
    stream->haveMix = true;
    stream_ = std::move(stream);
    return S_OK;
}

// On success the caller owns the block and releases it with CoTaskMemFree. Format is the
// structure's first member, so the returned pointer is also the address that was allocated.
HRESULT AudioClient::getMixFormat(WAVEFORMATEX** format) {
    if (format == nullptr) return E_POINTER;
    *format = nullptr;
    if (stream_ == nullptr) return AUDCLNT_E_NOT_INITIALIZED;
    UNCOMPRESSEDAUDIOFORMAT u{};
    u.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    u.dwSamplesPerFrame = stream_->mix.channels;
    u.dwBytesPerSampleContainer = 4;
    u.dwValidBitsPerSample = 32;
    u.fFramesPerSecond = static_cast<float>(stream_->mix.sampleRate);
    u.dwChannelMask = stream_->mix.channelMask;
    auto* out = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (out == nullptr) return E_OUTOFMEMORY;
    *out = waveFormatFromUncompressed(u);
    *format = &out->Format;
    return S_OK;
}

HRESULT AudioClient::initialize(AudioShareMode mode, DWORD streamFlags, HNSTIME bufferDuration, HNSTIME periodicity,
                                const WAVEFORMATEX* format, const GUID* session) {
    if (stream_ == nullptr) return AUDCLNT_E_NOT_INITIALIZED;
    Stream& s = *stream_;
    if (s.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr) return E_POINTER;
    if (mode != AudioShareMode::Shared) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (streamFlags != 0 || periodicity != 0 || session != nullptr || bufferDuration < 0) return E_INVALIDARG;

    // The mix format only: 32-bit float, the endpoint's channels and rate.
    bool isFloat = format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX. Checking cbSize before
    // the cast avoids reading beyond a shorter structure.
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        isFloat = ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && ext->Samples.wValidBitsPerSample == 32;
    }
    if (!isFloat || format->wBitsPerSample != 32 || format->nChannels != s.mix.channels ||
        format->nSamplesPerSec != s.mix.sampleRate || format->nBlockAlign != format->nChannels * 4) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    const HNSTIME duration = std::min(bufferDuration, kMaxBufferDuration);
    // Durations count 100 ns units: 1,000,000 (100 ms) at 48000 Hz gives 4800 frames. The result
    // is raised to at least two periods, so a duration of 0 with a 480-frame period asks for 960.
    const std::uint64_t wanted = static_cast<std::uint64_t>(duration) * s.mix.sampleRate / 10'000'000;
    const std::uint32_t frames = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(wanted, std::uint64_t{s.mix.periodFrames} * 2));

    proto::Request request = makeRequest(proto::Op::OpenStream, s.guid);
    request.channels = s.mix.channels;
    request.sampleRate = s.mix.sampleRate;
    request.bufferFrames = frames;
    proto::Reply reply{};
    os::Descriptor fd;
    if (const HRESULT hr = exchange(s.socket, request, reply, &fd); failed(hr)) return hr;
    if (failed(reply.hr)) return reply.hr;
    if (!fd.valid()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Sized from the host's bufferFrames, which may differ from the count requested; capacity
    // follows the reply as well.
    const std::size_t bytes = proto::ringBytes(s.mix.channels, reply.bufferFrames);
    struct stat st {};
    void* view = MAP_FAILED;
    // Touching mapped pages beyond the end of a file raises SIGBUS, so the file's size is checked
    // before mapping.
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= bytes) {
        view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    }
    // The mapping stays valid after its descriptor is closed.
    fd.reset();
    if (view == MAP_FAILED) return E_OUTOFMEMORY;
    auto* ring = static_cast<proto::RingHeader*>(view);
    // The header has to agree with the reply, because later slot arithmetic uses these channel and
    // capacity values to stay inside the mapping.
    if (ring->magic != proto::kRingMagic || ring->version != proto::kRingVersion ||
        ring->channels != s.mix.channels || ring->capacityFrames != reply.bufferFrames) {
        ::munmap(view, bytes);
        return E_UNEXPECTED;
    }
    s.ring = ring;
    s.mappedBytes = bytes;
    s.ringData = reinterpret_cast<float*>(static_cast<char*>(view) + proto::kRingDataOffset);
    s.channels = s.mix.channels;
    s.capacity = reply.bufferFrames;
    // Holds a full ring, so every grant fits and the pointer from getBuffer is never moved by a
    // reallocation.
    s.staging.assign(std::size_t{s.capacity} * s.channels, 0.0f);
    s.initialized = true;
    return S_OK;
}

HRESULT AudioClient::getBufferSize(UINT32& frames) {
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    frames = stream_->capacity;
    return S_OK;
}

HRESULT AudioClient::getCurrentPadding(UINT32& frames) {
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (stream_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    frames = stream_->padding();
    return S_OK;
}

HRESULT AudioClient::start() {
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (stream_->started) return AUDCLNT_E_NOT_STOPPED;
    if (stream_->invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // The release store lets a host that reads the flag with acquire also see the frames queued
    // before the start.
    std::atomic_ref<std::uint32_t>(stream_->ring->started).store(1, std::memory_order_release);
    stream_->started = true;
    return S_OK;
}

// Leaves queued frames and both positions alone, so a later start continues from them. It does not
// test for invalidation and therefore also works after the host has gone.
HRESULT AudioClient::stop() {
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (!stream_->started) return S_FALSE;
    std::atomic_ref<std::uint32_t>(stream_->ring->started).store(0, std::memory_order_release);
    stream_->started = false;
    return S_OK;
}

HRESULT AudioClient::getRenderClient(AudioRenderClient& renderClient) {
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    renderClient.stream_ = stream_;
    return S_OK;
}

// Hands out the beginning of staging, not ring memory, so the caller sees one contiguous block
// even where the ring wraps. A grant of 0 frames also has to be released before the next call.
HRESULT AudioRenderClient::getBuffer(UINT32 frames, BYTE** data) {
    if (data == nullptr) return E_POINTER;
    *data = nullptr;
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    Stream& s = *stream_;
    if (s.bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    if (s.invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (frames > s.capacity - s.padding()) return AUDCLNT_E_BUFFER_TOO_LARGE;
    s.pendingFrames = frames;
    s.bufferOut = true;
    *data = reinterpret_cast<BYTE*>(s.staging.data());
    return S_OK;
}

HRESULT AudioRenderClient::releaseBuffer(UINT32 frames, DWORD flags) {
    if (stream_ == nullptr || !stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    Stream& s = *stream_;
    if (!s.bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    // Returns with the buffer still out, so the caller can release again with a valid count. Fewer
    // frames than granted are accepted, and the rest are dropped.
    if (frames > s.pendingFrames) return AUDCLNT_E_INVALID_SIZE;
    // Cleared before the invalidation test, so a lost device discards this packet without making
    // the next getBuffer out of order.
    s.bufferOut = false;
    if (s.invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::atomic_ref<std::uint64_t> written(s.ring->writtenFrames);
    std::uint64_t position = written.load(std::memory_order_relaxed);
    const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    std::uint32_t done = 0;
    while (done < frames) {
        // position counts up without wrapping; only the slot wraps. With capacity 960, position
        // 2800 and 200 frames, the first pass writes 80 frames at slot 880 and the second writes
        // 120 at slot 0.
        const std::uint32_t slot = static_cast<std::uint32_t>(position % s.capacity);
        const std::uint32_t run = std::min(frames - done, s.capacity - slot);
        float* dst = s.ringData + std::size_t{slot} * s.channels;
        const std::size_t samples = std::size_t{run} * s.channels;
        if (silent) {
            std::memset(dst, 0, samples * sizeof(float));
        } else {
            std::memcpy(dst, s.staging.data() + std::size_t{done} * s.channels, samples * sizeof(float));
        }
        done += run;
        position += run;
    }
    // Published once, after all samples are in place. The release order keeps a host that acquires
    // the counter from reading frames not yet written.
    written.store(position, std::memory_order_release);
    return S_OK;
}

}  // namespace ostrel::system
