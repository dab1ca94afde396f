// PipeWire side of the audio host. Everything but the two process callbacks runs on the backend's
// own loop thread (pw_thread_loop) or under its lock; the process callbacks run on PipeWire's
// real-time data thread and touch only the attachment's buffers and atomics.
//
// One attached sink is two streams in one node group (so one driver clocks both): a capture stream
// with the media class of a sink (the virtual sink applications play into) and a playback stream
// linked to the real sink. The capture side processes each cycle's mix into one of two slots,
// tagged with the graph clock's position; the playback side plays the slot of the previous cycle.
// Both run on the same data thread, so the slots need no synchronisation, and the added latency is
// exactly one quantum whichever of the two the graph runs first.
#include "audio_host/pipewire_backend.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/utils/result.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json.h"
#include "common/json_writer.h"

namespace ostrel::pipewire {

namespace {

constexpr const char* kVirtualPrefix = "ostrel_pro.";
constexpr const char* kVirtualSuffix = " (Ostrel PRO)";
constexpr const char* kOwnMarker = "ostrel.pro.node";  // property on every node the host creates
constexpr const char* kConfiguredSinkKey = "default.configured.audio.sink";
constexpr const char* kEffectiveSinkKey = "default.audio.sink";
constexpr std::uint32_t kChannels = 2;

const char* nonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : nullptr;
}

// Why no server answers where the library looks for one: the socket PIPEWIRE_REMOTE names (default
// "pipewire-0") in the runtime folder (PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR), and what a
// connection to it gets.
std::string unreachableReason() {
    const char* remote = nonEmptyEnvironment("PIPEWIRE_REMOTE");
    const std::string name = remote != nullptr ? remote : "pipewire-0";
    std::string path = name;
    if (name.front() != '/') {
        const char* folder = nonEmptyEnvironment("PIPEWIRE_RUNTIME_DIR");
        if (folder == nullptr) folder = nonEmptyEnvironment("XDG_RUNTIME_DIR");
        if (folder == nullptr) {
            return "XDG_RUNTIME_DIR is not set, so there is no folder to find the server's socket in (a shell "
                   "without the user's session, such as one from sudo?)";
        }
        path = std::string(folder) + "/" + name;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "no socket " + path + " (" + std::strerror(errno) + "): no server runs for this session";
    }
    if (!S_ISSOCK(st.st_mode)) return path + " is not a socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return "the socket path " + path + " is too long";
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket for a connection: ") + std::strerror(errno);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    if (rc == 0) return "the server at " + path + " took the connection but the library could not set it up";
    if (error == ECONNREFUSED) return "the server refused the connection at " + path + " (no server listens there)";
    return "cannot connect to " + path + ": " + std::strerror(error);
}
// Longest cycle handed to the processor at once; longer quanta are processed in pieces.
constexpr std::uint32_t kMaxFrames = 8192;

const char* dictValue(const spa_dict* dict, const char* key) {
    return dict != nullptr ? spa_dict_lookup(dict, key) : nullptr;
}

std::string firstOf(const spa_dict* dict, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const char* value = dictValue(dict, key);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// The "name" member of a default-node value ({"name":"alsa_output..."}); empty when absent.
std::string nameFromMetadataValue(const char* value) {
    if (value == nullptr) return {};
    JsonValue json;
    if (!parseJson(value, json)) return {};
    const JsonValue* name = json.member("name");
    return name != nullptr ? name->asString({}) : std::string{};
}

std::string metadataValueForName(const std::string& name) {
    std::string out;
    JsonWriter(out).beginObject().member("name", name).endObject();
    return out;
}

}  // namespace

struct Attachment;

struct StreamSide {
    Attachment* owner = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
};

// One cycle's processed mix, handed from the capture side to the playback side.
struct Slot {
    std::vector<float> samples;  // kMaxFrames interleaved frames, allocated at attach
    std::uint32_t frames = 0;
    std::uint64_t position = 0;  // graph clock position of the cycle that filled it
    std::uint32_t epoch = 0;     // the attachment's epoch when it was filled
    bool filled = false;
};

struct Attachment {
    Backend::Impl* impl = nullptr;
    std::string nodeName;
    SinkProcessor* processor = nullptr;
    bool virtualSink = true;  // false: only the playback side, which renders the host's own streams
    bool active = true;       // the host's own streams play (see Backend::setActive)
    bool streamsActive = true;  // what the streams were told: active, or links lead into the virtual sink
    // Each time the streams go inactive the epoch moves on: a mix filled before is not played after.
    std::atomic<std::uint32_t> epoch{0};
    StreamSide capture;
    StreamSide playback;
    spa_io_position* capturePosition = nullptr;  // the graph's clock as each side sees it
    spa_io_position* playbackPosition = nullptr;
    Slot slots[2];
    std::atomic<bool> playbackPrimed{false};  // the playback side took a mix since the streams (re)started

    // Gate between the loop thread (prepare, teardown) and the real-time thread (process).
    std::atomic<bool> processing{false};
    std::atomic<bool> inProcess{false};

    std::uint32_t sampleRate = 0;  // negotiated; written on the loop thread only
    std::atomic<std::uint32_t> statRate{0};
    std::atomic<std::uint32_t> quantum{0};
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint64_t> missedInput{0};
    std::atomic<std::uint64_t> missedOutput{0};
    std::atomic<std::uint64_t> captureCycles{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<bool> captureStreaming{false};
    std::atomic<bool> playbackStreaming{false};
};

struct NodeEntry {
    Backend::Impl* impl = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    spa_hook proxyListener{};
    SinkInfo info;
    bool own = false;        // a node the host created (virtual sink or its output)
    bool announced = false;  // sinkAdded was sent
};

struct Backend::Impl {
    BackendEvents events;
    Options options;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;

    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    std::uint32_t metadataId = SPA_ID_INVALID;
    spa_hook metadataListener{};
    bool connectedFlag = false;
    bool lost = false;  // the connection broke; tear down on the next timer tick
    int pendingSync = -1;
    bool syncDone = false;
    // Two round trips after connecting: the first brings the globals, the second what was bound
    // of them (the nodes' names, the default sink). Then the server's state is known: listed.
    int listingSync = -1;
    int listingStage = 0;
    bool listed = false;

    std::map<std::uint32_t, std::unique_ptr<NodeEntry>> nodes;
    std::map<std::uint32_t, std::uint32_t> links;  // link id -> the node its input side belongs to
    std::map<std::string, std::unique_ptr<Attachment>> attachments;

    // Default sink bookkeeping: what the user configured, what the session manager chose, and the
    // configured value to give back when our claim ends.
    std::string configuredDefault;  // node name, empty when none is configured
    std::string effectiveDefault;
    std::string reportedDefault;    // last real default sink told to the host
    std::string claimedFor;         // real sink whose virtual sink we made the default
    std::optional<std::string> savedConfigured;  // raw metadata value before the claim (nullopt: none)
    std::string rawConfigured;      // raw metadata value of the configured default, empty when unset
    std::string lastUnreachable;    // the reason reported for the last failed connection, empty once connected

    // --- connection ---------------------------------------------------------------------------
    void tryConnect();
    void teardownConnection();
    void onCoreError(std::uint32_t id, int res);
    void armReconnect();
    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(std::uint32_t id);
    void onNodeInfo(NodeEntry& node, const pw_node_info* info);
    void onMetadataProperty(std::uint32_t subject, const char* key, const char* value);

    // --- attachments --------------------------------------------------------------------------
    const NodeEntry* findSink(const std::string& nodeName) const;
    void reconcile(Attachment& a);
    void startStreams(Attachment& a, const NodeEntry& sink);
    void stopStreams(Attachment& a);
    void stopProcessing(Attachment& a);
    bool wantsActive(const Attachment& a) const;
    void applyActivity(Attachment& a);
    void applyActivityToAll();
    void onFormat(Attachment& a, const spa_pod* param);

    // --- default sink -------------------------------------------------------------------------
    void updateDefaultClaim();
    void adoptLeftoverClaim();
    void onListingDone();
    std::string realDefault() const;
    void reportDefault();
    void releaseClaim(const std::string& nodeName);
    void writeConfigured(const std::optional<std::string>& raw);
};

// ------------------------------------------------------------------------------------------------
// Real-time path

namespace {

constexpr std::uint32_t kStride = kChannels * sizeof(float);

// The newest capture buffer; older ones go straight back.
pw_buffer* newestBuffer(pw_stream* stream) {
    pw_buffer* in = nullptr;
    while (pw_buffer* t = pw_stream_dequeue_buffer(stream)) {
        if (in != nullptr) pw_stream_queue_buffer(stream, in);
        in = t;
    }
    return in;
}

void captureProcess(void* data) {
    auto* a = static_cast<Attachment*>(data);
    a->captureCycles.fetch_add(1, std::memory_order_relaxed);
    const spa_io_position* pos = a->capturePosition;
    if (pos == nullptr) return;
    const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(pos->clock.duration, kMaxFrames));

    pw_buffer* in = newestBuffer(a->capture.stream);
    const float* src = nullptr;
    std::uint32_t srcFrames = 0;
    if (in != nullptr) {
        const spa_data& d = in->buffer->datas[0];
        // A chunk marked empty carries silence (nothing is linked or nothing plays).
        if (d.data != nullptr && d.chunk != nullptr && (d.chunk->flags & SPA_CHUNK_FLAG_EMPTY) == 0) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            src = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
            srcFrames = size / kStride;
        }
    } else {
        a->missedInput.fetch_add(1, std::memory_order_relaxed);
    }

    // Fill the slot that does not hold the previous cycle's mix.
    Slot& slot = a->slots[0].position <= a->slots[1].position ? a->slots[0] : a->slots[1];
    float* dst = slot.samples.data();
    const std::uint32_t copied = std::min(srcFrames, frames);
    if (copied > 0) std::memcpy(dst, src, std::size_t{copied} * kStride);
    if (frames > copied) std::memset(dst + std::size_t{copied} * kChannels, 0, std::size_t{frames - copied} * kStride);
    if (in != nullptr) pw_stream_queue_buffer(a->capture.stream, in);

    // The loop thread clears `processing` and then waits for `inProcess` to fall before it touches
    // the processor; both sides use sequentially consistent order so neither can miss the other.
    a->inProcess.store(true);
    if (a->processing.load()) a->processor->process(dst, frames, copied == 0);
    a->inProcess.store(false);

    slot.frames = frames;
    slot.position = pos->clock.position + 1;  // +1: position 0 is a valid cycle, 0 means empty
    slot.epoch = a->epoch.load(std::memory_order_relaxed);
    slot.filled = true;
    a->quantum.store(frames, std::memory_order_relaxed);
    a->cycles.fetch_add(1, std::memory_order_relaxed);
}

void playbackProcess(void* data) {
    auto* a = static_cast<Attachment*>(data);
    pw_buffer* out = pw_stream_dequeue_buffer(a->playback.stream);
    if (out == nullptr) {
        a->missedOutput.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spa_data& d = out->buffer->datas[0];
    auto* dst = static_cast<float*>(d.data);
    const std::uint32_t capacity = dst != nullptr ? d.maxsize / kStride : 0;
    std::uint32_t frames = 0;
    std::uint64_t now = 0;
    if (const spa_io_position* pos = a->playbackPosition) {
        frames = static_cast<std::uint32_t>(pos->clock.duration);
        now = pos->clock.position + 1;
    }
    if (out->requested != 0) frames = static_cast<std::uint32_t>(out->requested);
    frames = std::min(frames, capacity);

    if (!a->virtualSink) {
        // No applications' mix: the processor renders the cycle from the host's own streams.
        frames = std::min(frames, kMaxFrames);
        std::memset(dst, 0, std::size_t{frames} * kStride);
        a->inProcess.store(true);
        if (a->processing.load()) a->processor->process(dst, frames, true);
        a->inProcess.store(false);
        a->quantum.store(frames, std::memory_order_relaxed);
        a->cycles.fetch_add(1, std::memory_order_relaxed);
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(kStride);
        d.chunk->size = frames * kStride;
        pw_stream_queue_buffer(a->playback.stream, out);
        return;
    }

    // The mix of the latest earlier cycle; this cycle's own slot (when the capture side already ran)
    // waits for the next one.
    Slot* from = nullptr;
    const std::uint32_t epoch = a->epoch.load(std::memory_order_relaxed);
    for (Slot& slot : a->slots)
        if (slot.filled && slot.epoch == epoch && slot.position < now && (from == nullptr || slot.position > from->position))
            from = &slot;
    std::uint32_t copied = 0;
    if (from != nullptr) {
        copied = std::min(from->frames, frames);
        if (copied > 0) std::memcpy(dst, from->samples.data(), std::size_t{copied} * kStride);
        from->filled = false;
    }
    if (frames > copied) std::memset(dst + std::size_t{copied} * kChannels, 0, std::size_t{frames - copied} * kStride);
    // Before the first mix reached this side there is nothing to run short of: the cycles that
    // start the pair play silence, not a gap.
    if (from != nullptr) a->playbackPrimed.store(true, std::memory_order_relaxed);
    else if (frames > 0 && a->playbackPrimed.load(std::memory_order_relaxed))
        a->underruns.fetch_add(1, std::memory_order_relaxed);

    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(kStride);
    d.chunk->size = frames * kStride;
    pw_stream_queue_buffer(a->playback.stream, out);
}

// ------------------------------------------------------------------------------------------------
// Stream events (loop thread)

void streamStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* side = static_cast<StreamSide*>(data);
    Attachment* a = side->owner;
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    if (side == &a->capture) a->captureStreaming.store(streaming);
    else a->playbackStreaming.store(streaming);
    // The virtual sink's node id is known from here on: links into it that came first count now.
    if (side == &a->capture) a->impl->applyActivity(*a);
}

void captureParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* side = static_cast<StreamSide*>(data);
    if (id == SPA_PARAM_Format) side->owner->impl->onFormat(*side->owner, param);
}

// Without a virtual sink the playback side's format is the processing format.
void playbackParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* side = static_cast<StreamSide*>(data);
    if (id == SPA_PARAM_Format && !side->owner->virtualSink) side->owner->impl->onFormat(*side->owner, param);
}

void ioChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* side = static_cast<StreamSide*>(data);
    if (id != SPA_IO_Position) return;
    auto* position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
    (side == &side->owner->capture ? side->owner->capturePosition : side->owner->playbackPosition) = position;
}

void captureProcessThunk(void* data) { captureProcess(static_cast<StreamSide*>(data)->owner); }
void playbackProcessThunk(void* data) { playbackProcess(static_cast<StreamSide*>(data)->owner); }

// The two sides share their state and position handling and differ in what a format and a cycle do.
pw_stream_events makeStreamEvents(void (*paramChanged)(void*, std::uint32_t, const spa_pod*), void (*process)(void*)) {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = streamStateChanged;
    e.param_changed = paramChanged;
    e.io_changed = ioChanged;
    e.process = process;
    return e;
}

const pw_stream_events kCaptureEvents = makeStreamEvents(captureParamChanged, captureProcessThunk);
const pw_stream_events kPlaybackEvents = makeStreamEvents(playbackParamChanged, playbackProcessThunk);

// EnumFormat for interleaved stereo float; a rate of 0 leaves the rate to the graph.
const spa_pod* buildFormat(spa_pod_builder* b, std::uint32_t rate) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = kChannels;
    info.rate = rate;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Attachments

const NodeEntry* Backend::Impl::findSink(const std::string& nodeName) const {
    for (const auto& [id, node] : nodes)
        if (node->announced && node->info.nodeName == nodeName) return node.get();
    return nullptr;
}

void Backend::Impl::reconcile(Attachment& a) {
    const NodeEntry* sink = connectedFlag ? findSink(a.nodeName) : nullptr;
    if (sink != nullptr && a.playback.stream == nullptr) startStreams(a, *sink);
    else if (sink == nullptr && a.playback.stream != nullptr) stopStreams(a);
}

void Backend::Impl::startStreams(Attachment& a, const NodeEntry& sink) {
    const std::string virtualName = virtualSinkName(a.nodeName);
    const std::string group = "ostrel-pro-" + a.nodeName;
    const std::string description = sink.info.description + kVirtualSuffix;

    pw_properties* cp = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Sink",
                                          PW_KEY_NODE_NAME, virtualName.c_str(), PW_KEY_NODE_DESCRIPTION,
                                          description.c_str(), PW_KEY_NODE_GROUP, group.c_str(),
                                          "node.link-group", group.c_str(), kOwnMarker, "true",
                                          // Runs every cycle even while no application plays into
                                          // it: the host mixes its own streams in.
                                          PW_KEY_NODE_ALWAYS_PROCESS, "true",
                                          "device.description", sink.info.adapterName.c_str(), nullptr);
    pw_properties* pp = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                          PW_KEY_NODE_NAME, (virtualName + ".output").c_str(),
                                          PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_NODE_GROUP,
                                          group.c_str(), "node.link-group", group.c_str(), "target.object",
                                          a.nodeName.c_str(), "node.dont-reconnect", "true",
                                          "stream.dont-remix", "true", kOwnMarker, "true", nullptr);
    a.capture.owner = &a;
    a.playback.owner = &a;
    if (a.virtualSink) a.capture.stream = pw_stream_new(core, virtualName.c_str(), cp);
    else pw_properties_free(cp);
    a.playback.stream = pw_stream_new(core, (virtualName + ".output").c_str(), pp);
    if ((a.virtualSink && a.capture.stream == nullptr) || a.playback.stream == nullptr) {
        stopStreams(a);
        return;
    }
    if (a.capture.stream != nullptr)
        pw_stream_add_listener(a.capture.stream, &a.capture.listener, &kCaptureEvents, &a.capture);
    pw_stream_add_listener(a.playback.stream, &a.playback.listener, &kPlaybackEvents, &a.playback);

    // Without a fixed rate the format leaves the rate open: when the graph's rate changes, the server
    // pauses both streams and negotiates them again at the new rate, and onFormat prepares the
    // processor for it. The streams' formats are offered here only: offering them again to a linked
    // stream makes the server drop its format and leave it unlinked, without audio.
    std::uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    const spa_pod* params[1] = {buildFormat(&b, options.sampleRate)};
    a.streamsActive = wantsActive(a);
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS |
                                                    (a.streamsActive ? 0 : PW_STREAM_FLAG_INACTIVE));
    if (a.capture.stream != nullptr) pw_stream_connect(a.capture.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    params[0] = buildFormat(&b, options.sampleRate);
    pw_stream_connect(a.playback.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
}

void Backend::Impl::stopProcessing(Attachment& a) {
    a.processing.store(false);
    while (a.inProcess.load()) std::this_thread::yield();
}

// Active while the host's own streams play or, for a virtual sink, while a link leads into it: an
// application plays to it. Otherwise the streams hold no cycle of the graph and the sinks can idle.
bool Backend::Impl::wantsActive(const Attachment& a) const {
    if (a.active) return true;
    if (!a.virtualSink || a.capture.stream == nullptr) return false;
    const std::uint32_t ours = pw_stream_get_node_id(a.capture.stream);
    if (ours == SPA_ID_INVALID) return false;
    for (const auto& [id, inputNode] : links)
        if (inputNode == ours) return true;
    return false;
}

void Backend::Impl::applyActivity(Attachment& a) {
    if (a.playback.stream == nullptr) return;
    const bool active = wantsActive(a);
    if (active == a.streamsActive) return;
    a.streamsActive = active;
    if (active) {
        // The sides have not run since they went inactive: what they held is of the time before, so
        // the start plays nothing of it and counts no underrun for its first cycles.
        a.epoch.fetch_add(1, std::memory_order_relaxed);
        a.playbackPrimed.store(false, std::memory_order_relaxed);
    }
    for (StreamSide* side : {&a.capture, &a.playback})
        if (side->stream != nullptr) pw_stream_set_active(side->stream, active);
}

void Backend::Impl::applyActivityToAll() {
    for (auto& [name, a] : attachments) applyActivity(*a);
}

void Backend::Impl::stopStreams(Attachment& a) {
    const bool wasPrepared = a.sampleRate != 0;
    stopProcessing(a);
    for (StreamSide* side : {&a.capture, &a.playback}) {
        if (side->stream == nullptr) continue;
        spa_hook_remove(&side->listener);
        pw_stream_destroy(side->stream);
        side->stream = nullptr;
    }
    a.capturePosition = nullptr;
    a.playbackPosition = nullptr;
    for (Slot& slot : a.slots) {
        slot.filled = false;
        slot.position = 0;
    }
    a.playbackPrimed.store(false);
    a.sampleRate = 0;
    a.statRate.store(0);
    a.captureStreaming.store(false);
    a.playbackStreaming.store(false);
    if (wasPrepared && a.processor != nullptr) a.processor->stopped();
}

void Backend::Impl::onFormat(Attachment& a, const spa_pod* param) {
    stopProcessing(a);
    if (param == nullptr) return;  // format cleared: stay stopped until the next one
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.rate == 0) return;
    a.sampleRate = info.rate;
    a.statRate.store(info.rate);
    if (a.processor != nullptr && a.processor->prepare(info.rate, kChannels, kMaxFrames)) a.processing.store(true);
}

// ------------------------------------------------------------------------------------------------
// Default sink

void Backend::Impl::writeConfigured(const std::optional<std::string>& raw) {
    if (metadata == nullptr) return;
    if (raw) pw_metadata_set_property(metadata, 0, kConfiguredSinkKey, "Spa:String:JSON", raw->c_str());
    else pw_metadata_set_property(metadata, 0, kConfiguredSinkKey, nullptr, nullptr);
}

// Our virtual sink stands in for its real sink: when the real sink is the one the user configured
// (or, with nothing configured, the one the session manager chose), the virtual sink takes its place
// as the default while it runs. The user's own value is kept to be given back.
void Backend::Impl::updateDefaultClaim() {
    if (metadata == nullptr) return;
    adoptLeftoverClaim();
    if (!claimedFor.empty()) {
        auto it = attachments.find(claimedFor);
        const bool stillRunning = it != attachments.end() && it->second->virtualSink && it->second->capture.stream != nullptr;
        if (configuredDefault == virtualSinkName(claimedFor) && stillRunning) return;
        if (configuredDefault != virtualSinkName(claimedFor)) {
            // The user chose another default meanwhile: that choice stands, nothing to give back.
            claimedFor.clear();
            savedConfigured.reset();
        } else {
            releaseClaim(claimedFor);
        }
    }
    const std::string& candidate = configuredDefault.empty() ? effectiveDefault : configuredDefault;
    auto it = attachments.find(candidate);
    if (candidate.empty() || it == attachments.end() || !it->second->virtualSink || it->second->capture.stream == nullptr)
        return;
    claimedFor = candidate;
    savedConfigured = rawConfigured.empty() ? std::nullopt : std::optional<std::string>(rawConfigured);
    writeConfigured(metadataValueForName(virtualSinkName(candidate)));
}

void Backend::Impl::onListingDone() {
    if (++listingStage < 2) {
        listingSync = pw_core_sync(core, PW_ID_CORE, 0);
        return;
    }
    listingSync = -1;
    listed = true;
    updateDefaultClaim();
    reportDefault();
}

// A configured default that names one of our virtual sinks while no node of that name is on the
// server is what a host that ended without giving the default back (a killed one) left behind. Once
// the server's nodes are known it is taken over as a claim made for the real sink the name stands
// for: kept while that sink is attached here, given back to the real sink otherwise (the value
// configured before that host's claim went with it).
void Backend::Impl::adoptLeftoverClaim() {
    const std::string prefix = kVirtualPrefix;
    if (!listed || !claimedFor.empty() || configuredDefault.size() <= prefix.size() ||
        configuredDefault.compare(0, prefix.size(), prefix) != 0)
        return;
    const std::string real = configuredDefault.substr(prefix.size());
    auto mine = attachments.find(real);
    const std::uint32_t ours = mine != attachments.end() && mine->second->capture.stream != nullptr
                                   ? pw_stream_get_node_id(mine->second->capture.stream)
                                   : SPA_ID_INVALID;
    for (const auto& [id, node] : nodes)
        if (node->own && node->info.nodeName == configuredDefault && id != ours) return;  // another host's, alive
    claimedFor = real;
    savedConfigured = metadataValueForName(claimedFor);
}

std::string Backend::Impl::realDefault() const {
    const std::string prefix = kVirtualPrefix;
    if (effectiveDefault.compare(0, prefix.size(), prefix) == 0) return effectiveDefault.substr(prefix.size());
    return effectiveDefault;
}

void Backend::Impl::reportDefault() {
    const std::string now = realDefault();
    if (now == reportedDefault) return;
    reportedDefault = now;
    if (events.defaultSinkChanged) events.defaultSinkChanged(now);
}

void Backend::Impl::releaseClaim(const std::string& nodeName) {
    if (claimedFor != nodeName) return;
    if (configuredDefault == virtualSinkName(nodeName)) writeConfigured(savedConfigured);
    claimedFor.clear();
    savedConfigured.reset();
}

// ------------------------------------------------------------------------------------------------
// Registry, nodes and metadata

namespace {

void nodeInfoThunk(void* data, const pw_node_info* info) {
    auto* node = static_cast<NodeEntry*>(data);
    node->impl->onNodeInfo(*node, info);
}

pw_node_events makeNodeEvents() {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = nodeInfoThunk;
    return e;
}
const pw_node_events kNodeEvents = makeNodeEvents();

int metadataPropertyThunk(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    static_cast<Backend::Impl*>(data)->onMetadataProperty(subject, key, value);
    return 0;
}

pw_metadata_events makeMetadataEvents() {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = metadataPropertyThunk;
    return e;
}
const pw_metadata_events kMetadataEvents = makeMetadataEvents();

void globalThunk(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    static_cast<Backend::Impl*>(data)->onGlobal(id, type, props);
}
void globalRemoveThunk(void* data, std::uint32_t id) { static_cast<Backend::Impl*>(data)->onGlobalRemove(id); }

pw_registry_events makeRegistryEvents() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = globalThunk;
    e.global_remove = globalRemoveThunk;
    return e;
}
const pw_registry_events kRegistryEvents = makeRegistryEvents();

void coreErrorThunk(void* data, std::uint32_t id, int, int res, const char*) {
    static_cast<Backend::Impl*>(data)->onCoreError(id, res);
}
void coreDoneThunk(void* data, std::uint32_t id, int seq) {
    auto* impl = static_cast<Backend::Impl*>(data);
    if (id == PW_ID_CORE && seq == impl->pendingSync) {
        impl->syncDone = true;
        pw_thread_loop_signal(impl->loop, false);
    }
    if (id == PW_ID_CORE && seq == impl->listingSync) impl->onListingDone();
}

pw_core_events makeCoreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = coreErrorThunk;
    e.done = coreDoneThunk;
    return e;
}
const pw_core_events kCoreEvents = makeCoreEvents();

void timerThunk(void* data, std::uint64_t) {
    auto* impl = static_cast<Backend::Impl*>(data);
    if (impl->lost) impl->teardownConnection();
    if (impl->core == nullptr) impl->tryConnect();
    impl->armReconnect();
}

}  // namespace

void Backend::Impl::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = dictValue(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
        auto node = std::make_unique<NodeEntry>();
        node->impl = this;
        node->id = id;
        node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, PW_VERSION_NODE, 0));
        if (node->proxy == nullptr) return;
        pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
        nodes[id] = std::move(node);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const char* input = dictValue(props, PW_KEY_LINK_INPUT_NODE);
        if (input == nullptr) return;
        char* end = nullptr;
        const unsigned long node = std::strtoul(input, &end, 10);
        if (end == input || *end != '\0') return;
        links[id] = static_cast<std::uint32_t>(node);
        applyActivityToAll();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && metadata == nullptr) {
        const char* name = dictValue(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::strcmp(name, "default") != 0) return;
        metadata = static_cast<pw_metadata*>(pw_registry_bind(registry, id, type, PW_VERSION_METADATA, 0));
        if (metadata == nullptr) return;
        metadataId = id;
        pw_metadata_add_listener(metadata, &metadataListener, &kMetadataEvents, this);
    }
}

void Backend::Impl::onNodeInfo(NodeEntry& node, const pw_node_info* info) {
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || info->props == nullptr) return;
    const spa_dict* props = info->props;
    if (dictValue(props, kOwnMarker) != nullptr) {
        node.own = true;
        node.info.nodeName = firstOf(props, {PW_KEY_NODE_NAME});
        return;
    }
    SinkInfo sink;
    sink.nodeName = firstOf(props, {PW_KEY_NODE_NAME});
    if (sink.nodeName.empty()) return;
    sink.description = firstOf(props, {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME});
    sink.adapterName = firstOf(props, {"device.description", "alsa.card_name", "api.alsa.card.name",
                                       "device.product.name", "alsa.long_card_name"});
    if (sink.adapterName.empty()) sink.adapterName = "PipeWire";
    const bool changed = !node.announced || sink.description != node.info.description ||
                         sink.adapterName != node.info.adapterName;
    node.info = sink;
    node.announced = true;
    if (changed && events.sinkAdded) events.sinkAdded(node.info);
    auto it = attachments.find(sink.nodeName);
    if (it != attachments.end()) reconcile(*it->second);
    updateDefaultClaim();
}

void Backend::Impl::onGlobalRemove(std::uint32_t id) {
    if (id == metadataId && metadata != nullptr) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
        metadataId = SPA_ID_INVALID;
        return;
    }
    if (links.erase(id) > 0) {
        applyActivityToAll();
        return;
    }
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    std::unique_ptr<NodeEntry> node = std::move(it->second);
    nodes.erase(it);
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
    if (!node->announced) return;
    if (events.sinkRemoved) events.sinkRemoved(node->info.nodeName);
    auto at = attachments.find(node->info.nodeName);
    if (at != attachments.end()) reconcile(*at->second);
}

void Backend::Impl::onMetadataProperty(std::uint32_t subject, const char* key, const char* value) {
    if (subject != 0) return;
    if (key == nullptr) {  // everything cleared
        configuredDefault.clear();
        rawConfigured.clear();
        effectiveDefault.clear();
    } else if (std::strcmp(key, kConfiguredSinkKey) == 0) {
        configuredDefault = nameFromMetadataValue(value);
        rawConfigured = value != nullptr ? value : "";
    } else if (std::strcmp(key, kEffectiveSinkKey) == 0) {
        effectiveDefault = nameFromMetadataValue(value);
    } else {
        return;
    }
    updateDefaultClaim();
    reportDefault();
}

void Backend::Impl::onCoreError(std::uint32_t id, int res) {
    // The server went away: tear down on the next timer tick, outside the core's own callback.
    if (id == PW_ID_CORE && res == -EPIPE) {
        lost = true;
        armReconnect();
    }
}

// The timer runs only while there is something to do: a lost connection to tear down (at once) or
// no connection (a try every reconnect interval). While connected the loop sleeps on the server's
// socket alone.
void Backend::Impl::armReconnect() {
    pw_loop* l = pw_thread_loop_get_loop(loop);
    if (lost) {
        timespec soon{0, 1'000'000};
        pw_loop_update_timer(l, timer, &soon, nullptr, false);
    } else if (core == nullptr) {
        const std::uint64_t ms = std::max<std::uint32_t>(options.reconnectMilliseconds, 10);
        timespec interval{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
        pw_loop_update_timer(l, timer, &interval, &interval, false);
    } else {
        pw_loop_update_timer(l, timer, nullptr, nullptr, false);
    }
}

void Backend::Impl::tryConnect() {
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, options.applicationName.c_str(), nullptr);
    core = pw_context_connect(context, props, 0);
    if (core == nullptr) {
        std::string reason = unreachableReason();
        if (reason != lastUnreachable) {
            lastUnreachable = reason;
            if (events.unreachable) events.unreachable(reason);
        }
        return;
    }
    lastUnreachable.clear();
    lost = false;
    pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
    connectedFlag = true;
    listed = false;
    listingStage = 0;
    listingSync = pw_core_sync(core, PW_ID_CORE, 0);
    if (events.connectionChanged) events.connectionChanged(true);
}

void Backend::Impl::teardownConnection() {
    lost = false;
    if (core == nullptr) return;
    for (auto& [name, a] : attachments) stopStreams(*a);
    std::vector<std::string> gone;
    for (auto& [id, node] : nodes) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
        if (node->announced) gone.push_back(node->info.nodeName);
    }
    nodes.clear();
    links.clear();
    if (metadata != nullptr) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
        metadataId = SPA_ID_INVALID;
    }
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
    connectedFlag = false;
    listed = false;
    listingSync = -1;
    configuredDefault.clear();
    effectiveDefault.clear();
    reportedDefault.clear();
    rawConfigured.clear();
    // A claim survives a lost server: the session manager may bring our value back with it, and
    // the saved user value is still the one to give back.
    for (const std::string& name : gone)
        if (events.sinkRemoved) events.sinkRemoved(name);
    if (events.connectionChanged) events.connectionChanged(false);
}

// ------------------------------------------------------------------------------------------------
// Public face

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Backend> Backend::create(BackendEvents events, Options options) {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    auto impl = std::make_unique<Impl>();
    impl->events = std::move(events);
    impl->options = std::move(options);
    impl->loop = pw_thread_loop_new("ostrel-pipewire", nullptr);
    if (impl->loop == nullptr) return nullptr;
    // The real-time client configuration: its module gives the data thread real-time priority where
    // the system permits it.
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (impl->context == nullptr) {
        pw_thread_loop_destroy(impl->loop);
        return nullptr;
    }
    Impl* raw = impl.get();
    pw_thread_loop_lock(raw->loop);
    raw->timer = pw_loop_add_timer(pw_thread_loop_get_loop(raw->loop), timerThunk, raw);
    raw->tryConnect();
    raw->armReconnect();
    pw_thread_loop_unlock(raw->loop);
    if (pw_thread_loop_start(raw->loop) < 0) {
        pw_context_destroy(raw->context);
        pw_thread_loop_destroy(raw->loop);
        return nullptr;
    }
    return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

Backend::~Backend() {
    Impl& i = *impl_;
    pw_thread_loop_lock(i.loop);
    for (auto& [name, a] : i.attachments) {
        i.releaseClaim(name);
        i.stopStreams(*a);
    }
    i.attachments.clear();
    pw_thread_loop_unlock(i.loop);
    sync(1000);  // let the default sink's restore reach the server before we go
    pw_thread_loop_lock(i.loop);
    i.teardownConnection();
    pw_loop_destroy_source(pw_thread_loop_get_loop(i.loop), i.timer);
    pw_thread_loop_unlock(i.loop);
    pw_thread_loop_stop(i.loop);
    pw_context_destroy(i.context);
    pw_thread_loop_destroy(i.loop);
}

bool Backend::connected() const {
    pw_thread_loop_lock(impl_->loop);
    const bool c = impl_->connectedFlag;
    pw_thread_loop_unlock(impl_->loop);
    return c;
}

std::vector<SinkInfo> Backend::sinks() const {
    std::vector<SinkInfo> result;
    pw_thread_loop_lock(impl_->loop);
    for (const auto& [id, node] : impl_->nodes)
        if (node->announced) result.push_back(node->info);
    pw_thread_loop_unlock(impl_->loop);
    return result;
}

void Backend::attach(const std::string& nodeName, SinkProcessor* processor, bool virtualSink, bool active) {
    Impl& i = *impl_;
    pw_thread_loop_lock(i.loop);
    auto& slot = i.attachments[nodeName];
    if (slot) {
        i.releaseClaim(nodeName);
        i.stopStreams(*slot);
    } else {
        slot = std::make_unique<Attachment>();
        slot->impl = impl_.get();
        slot->nodeName = nodeName;
        for (Slot& s : slot->slots) s.samples.assign(std::size_t{kMaxFrames} * kChannels, 0.0f);
    }
    slot->processor = processor;
    slot->virtualSink = virtualSink;
    slot->active = active;
    i.reconcile(*slot);
    i.updateDefaultClaim();
    pw_thread_loop_unlock(i.loop);
}

void Backend::detach(const std::string& nodeName) {
    Impl& i = *impl_;
    pw_thread_loop_lock(i.loop);
    auto it = i.attachments.find(nodeName);
    if (it != i.attachments.end()) {
        i.releaseClaim(nodeName);
        i.stopStreams(*it->second);
        i.attachments.erase(it);
    }
    pw_thread_loop_unlock(i.loop);
}

void Backend::setActive(const std::string& nodeName, bool active) {
    Impl& i = *impl_;
    pw_thread_loop_lock(i.loop);
    auto it = i.attachments.find(nodeName);
    if (it != i.attachments.end() && it->second->active != active) {
        it->second->active = active;
        i.applyActivity(*it->second);
    }
    pw_thread_loop_unlock(i.loop);
}

void Backend::prepareAgain(const std::string& nodeName) {
    Impl& i = *impl_;
    pw_thread_loop_lock(i.loop);
    auto it = i.attachments.find(nodeName);
    if (it != i.attachments.end()) {
        Attachment& a = *it->second;
        i.stopProcessing(a);
        if (a.sampleRate != 0 && a.processor != nullptr && a.processor->prepare(a.sampleRate, kChannels, kMaxFrames))
            a.processing.store(true);
    }
    pw_thread_loop_unlock(i.loop);
}

SinkStats Backend::stats(const std::string& nodeName) const {
    SinkStats s;
    pw_thread_loop_lock(impl_->loop);
    auto it = impl_->attachments.find(nodeName);
    if (it != impl_->attachments.end()) {
        const Attachment& a = *it->second;
        s.running = (!a.virtualSink || a.captureStreaming.load()) && a.playbackStreaming.load() && a.processing.load();
        s.sampleRate = a.statRate.load();
        s.channels = a.sampleRate != 0 ? kChannels : 0;
        s.quantum = a.quantum.load();
        s.cycles = a.cycles.load();
        s.missedInput = a.missedInput.load();
        s.missedOutput = a.missedOutput.load();
        s.captureCycles = a.captureCycles.load();
        s.underruns = a.underruns.load();
    }
    pw_thread_loop_unlock(impl_->loop);
    return s;
}

std::string Backend::defaultSink() const {
    pw_thread_loop_lock(impl_->loop);
    std::string name = impl_->realDefault();
    pw_thread_loop_unlock(impl_->loop);
    return name;
}

std::string Backend::virtualSinkName(const std::string& nodeName) { return kVirtualPrefix + nodeName; }

bool Backend::sync(std::uint32_t timeoutMilliseconds) {
    Impl& i = *impl_;
    pw_thread_loop_lock(i.loop);
    if (i.core == nullptr || i.lost) {
        pw_thread_loop_unlock(i.loop);
        return false;
    }
    i.syncDone = false;
    i.pendingSync = pw_core_sync(i.core, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (!i.syncDone && !i.lost && std::chrono::steady_clock::now() < deadline) pw_thread_loop_timed_wait(i.loop, 1);
    const bool done = i.syncDone;
    pw_thread_loop_unlock(i.loop);
    return done;
}

}  // namespace ostrel::pipewire
