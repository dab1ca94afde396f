#include "audio_host/host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "common/text.h"
#include "system/audio/audio_devices.h"
#include "os/folder_watch.h"
#include "os/log.h"
#include "os/log_file.h"
#include "os/paths.h"
#include "os/poll.h"
#include "os/process_info.h"
#include "os/security.h"
#include "system/audio/stream_server.h"
#include "system/registry/registry.h"

namespace ostrel::audio_host {

using namespace ostrel::os;
using namespace ostrel::system;
namespace proto = system::audio_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Value in each endpoint key that names the device kind behind it, so an endpoint keeps its GUID.
constexpr std::string_view kHostDeviceValue = "AudioHostDevice";
constexpr const char* kLogName = "audiodg.log";
// Lines a user's requests may cause at once, and how soon after each one more may follow.
constexpr double kClientLogBurst = 20;
constexpr double kClientLogSecondsPerLine = 2;
// How often the control loop looks after streams while any are open (released slots, stalled
// streams); without streams it sleeps until the next thing that is due.
constexpr int kHousekeepingMs = 20;
// How often the control loop checks that its socket is still in place when it cannot watch the
// system root for the socket's removal.
constexpr auto kSocketCheckInterval = std::chrono::milliseconds(500);
// How long after a change of the socket's entry the loop looks at it.
constexpr auto kSocketSettleTime = std::chrono::milliseconds(250);

std::string newEndpointGuid() {
    std::random_device random;
    GUID g{};
    g.Data1 = random();
    g.Data2 = static_cast<std::uint16_t>(random());
    g.Data3 = static_cast<std::uint16_t>((random() & 0x0FFF) | 0x4000);  // version 4
    for (auto& b : g.Data4) b = static_cast<std::uint8_t>(random());
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return asciiLower(formatGuid(g));
}

std::string registryText(const RegKey& key, std::string_view name) {
    return regGetString(key, name, true).value_or(std::string());
}

// True when an endpoint key's DeviceState says active.
bool registeredActive(const RegKey& key) { return regGetDword(key, kDeviceStateValue) == DEVICE_STATE_ACTIVE; }

}  // namespace

// Held by unique_ptr in endpoints_, so the raw pointers in connections and pending rings survive
// growth of the list; they must be gone before the entry is erased. Member order matters as well:
// destruction runs backwards, so the chain goes first, then the device, then the endpoint that the
// device was started with.
struct AudioHost::EndpointEntry {
    std::string kindKey;
    std::string guid;
    std::string description;
    std::string adapter;
    std::unique_ptr<Endpoint> endpoint;
    std::unique_ptr<Device> device;
    EndpointEffects effects;
    std::unique_ptr<EffectChain> chain;  // published to the audio side while set
    // Counts a stream until its slot is freed, not just until its connection closes, so that an
    // endpoint with a ring still pending is not idle.
    int streams = 0;
    Clock::time_point idleSince = Clock::now();
    float volume = 1.0f;
    bool running = false;
};

struct AudioHost::Connection {
    int fd = -1;
    int pid = 0;
    unsigned uid = StreamListener::kUnknownPeerUser;
    bool administrator = false;
    Clock::time_point lastRequest = Clock::now();
    EndpointEntry* entry = nullptr;
    int slot = -1;
    void* ring = nullptr;
    std::size_t ringBytes = 0;
};

// A service's standard error is its log file, which audiodg.log already holds every line of.
AudioHost::AudioHost(HostOptions options)
    : options_(std::move(options)),
      // Standard error too, unless it is the log file itself (a started service's output).
      logger_("audiodg", LogTarget{systemRoot(), kLogName, kLogRotateBytes, !standardErrorIsAFile()}) {}

AudioHost::~AudioHost() { shutdown(); }

void AudioHost::log(const std::string& line) { logger_.info(line); }

void AudioHost::logForClient(const Connection& c, const std::string& line) {
    if (c.administrator) {
        log(line);
        return;
    }
    const auto now = Clock::now();
    auto [it, added] = logBudgets_.try_emplace(c.uid);
    LogBudget& budget = it->second;
    if (added) {
        budget.lines = kClientLogBurst;
    } else {
        const double seconds = std::chrono::duration<double>(now - budget.refilled).count();
        budget.lines = std::min(kClientLogBurst, budget.lines + seconds / kClientLogSecondsPerLine);
    }
    budget.refilled = now;
    if (budget.lines < 1) {
        if (budget.leftOut++ == 0) {
            log("uid " + std::to_string(c.uid) + " causes more log lines than it may; they are left out for a while");
        }
        return;
    }
    budget.lines -= 1;
    if (budget.leftOut > 0) {
        log(std::to_string(budget.leftOut) + " lines caused by uid " + std::to_string(c.uid) + " were left out");
        budget.leftOut = 0;
    }
    log(line);
}

// Looks for a registered endpoint whose device value equals the entry's kindKey and takes over its
// key name. The first match wins; without one, or when the key cannot be opened, a new GUID is
// made.
void AudioHost::assignGuid(EndpointEntry& entry) {
    // The endpoint that this device kind had before keeps its GUID.
    RegKey render;
    if (regOpenKey(RegRoot::LocalMachine, kRenderEndpointsKey, kRegRead, render) == kErrorSuccess) {
        for (std::uint32_t i = 0; entry.guid.empty(); ++i) {
            std::string name;
            if (regEnumKey(render, i, name) != kErrorSuccess) break;
            RegKey key;
            if (regOpenKey(render, name, kRegRead, key) == kErrorSuccess &&
                registryText(key, kHostDeviceValue) == entry.kindKey) {
                entry.guid = name;
            }
        }
    }
    if (entry.guid.empty()) entry.guid = newEndpointGuid();
}

// Every step runs only while the earlier ones succeeded, so st holds the first failure for the
// message. The caller must have the endpoint running and in endpoints_ already, because the last
// write announces it to clients.
bool AudioHost::registerEndpoint(EndpointEntry& entry, std::string& error) {
    RegKey key, properties;
    RegStatus st = regCreateKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + entry.guid,
                                kRegReadWrite, key);
    if (st == kErrorSuccess) st = regSetString(key, kHostDeviceValue, entry.kindKey);
    if (st == kErrorSuccess) st = regCreateKey(key, kEndpointPropertiesSubkey, kRegReadWrite, properties);
    if (st == kErrorSuccess) st = regSetString(properties, kEndpointDescriptionProperty, entry.description);
    if (st == kErrorSuccess) st = regSetString(properties, kEndpointAdapterNameProperty, entry.adapter);
    // Active last: a client that sees the state finds the endpoint served.
    if (st == kErrorSuccess) st = regSetDword(key, kDeviceStateValue, DEVICE_STATE_ACTIVE);
    if (st != kErrorSuccess) {
        error = "cannot register endpoint " + entry.guid + " in HKLM\\" + std::string(kRenderEndpointsKey) + " (" +
                std::string(regStatusText(st)) + ")";
        return false;
    }
    return true;
}

// Endpoints an earlier run registered for devices that are not here now (a sound server's sink that
// went away while no host followed it, or the leftovers of a host that was killed) are marked not
// present, so that no one takes them for served ones; they become active again when their device
// comes back. Endpoints without the host's device value are not the host's and stay as they are.
void AudioHost::markAbsentEndpoints() {
    RegKey render;
    if (const RegStatus st = regOpenKey(RegRoot::LocalMachine, kRenderEndpointsKey, kRegReadWrite, render);
        st != kErrorSuccess) {
        if (st != kErrorFileNotFound) {
            log("cannot look for endpoints of absent devices in HKLM\\" + std::string(kRenderEndpointsKey) + " (" +
                std::string(regStatusText(st)) + ")");
        }
        return;
    }
    bool marked = false;
    std::string name;
    for (std::uint32_t i = 0; regEnumKey(render, i, name) == kErrorSuccess; ++i) {
        const bool served = std::any_of(endpoints_.begin(), endpoints_.end(),
                                        [&](auto& e) { return e->running && regNamesEqual(e->guid, name); });
        RegKey key;
        if (served || regOpenKey(render, name, kRegReadWrite, key) != kErrorSuccess) continue;
        const std::string kind = registryText(key, kHostDeviceValue);
        if (kind.empty() || !registeredActive(key)) continue;
        if (const RegStatus st = regSetDword(key, kDeviceStateValue, DEVICE_STATE_NOTPRESENT); st == kErrorSuccess) {
            log("endpoint " + name + " (" + kind + ") is not present: its device did not come up");
            marked = true;
        } else {
            log("endpoint " + name + " (" + kind + ") is not present, but the registry still calls it active: " +
                "cannot mark it not present (" + std::string(regStatusText(st)) + ")");
        }
    }
    if (marked) nameDefaultEndpoint();
}

void AudioHost::nameDefaultEndpoint() {
    RegKey audio;
    if (const RegStatus st = regCreateKey(RegRoot::LocalMachine, kAudioEndpointsKey, kRegReadWrite, audio);
        st != kErrorSuccess) {
        log("cannot name the default render endpoint in HKLM\\" + std::string(kAudioEndpointsKey) + " (" +
            std::string(regStatusText(st)) + ")");
        return;
    }
    const std::string current = registryText(audio, kDefaultRenderEndpointValue);
    EndpointEntry* fallback = nullptr;
    for (auto& e : endpoints_) {
        if (!current.empty() && regNamesEqual(e->guid, current)) return;  // still one of ours: keep it
        if (e->kindKey == options_.defaultKind) fallback = e.get();
    }
    // An endpoint of a device that comes up after the start (a sound server's sink) keeps the
    // default it had while it is registered as active.
    RegKey previous;
    if (!current.empty() &&
        regOpenKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + current, kRegRead, previous) ==
            kErrorSuccess &&
        !registryText(previous, kHostDeviceValue).empty() && registeredActive(previous)) {
        return;
    }
    if (fallback == nullptr && !endpoints_.empty()) fallback = endpoints_.front().get();
    if (fallback == nullptr) return;
    if (const RegStatus st = regSetString(audio, kDefaultRenderEndpointValue, fallback->guid); st == kErrorSuccess) {
        log("default render endpoint: " + fallback->guid + " (" + fallback->description + ")");
    } else {
        log("cannot name " + fallback->guid + " (" + fallback->description + ") the default render endpoint (" +
            std::string(regStatusText(st)) + ")");
    }
}

std::string AudioHost::addEndpoint(const std::string& kindKey, const std::string& description,
                                   const std::string& adapter, std::unique_ptr<Device> device) {
    auto owned = std::make_unique<EndpointEntry>();
    EndpointEntry& entry = *owned;
    entry.kindKey = kindKey;
    entry.description = description;
    entry.adapter = adapter;
    assignGuid(entry);
    // Effect settings are read once, when the endpoint comes up, as the platform's engine does.
    entry.effects = readEndpointEffects(entry.guid);
    entry.endpoint = std::make_unique<Endpoint>(options_.format, device->maxFrames());
    entry.device = std::move(device);
    std::string error;
    if (!entry.device->start(*entry.endpoint, error)) {
        log("endpoint " + entry.guid + " (" + description + ") cannot start: " + error);
        return {};
    }
    entry.running = true;
    endpoints_.push_back(std::move(owned));
    if (!registerEndpoint(entry, error)) {
        log(error);
        entry.device->stop();
        endpoints_.pop_back();
        return {};
    }
    std::string effects;
    for (const CLSID& c : entry.effects.clsids) effects.append(" ").append(formatGuid(c));
    log("endpoint " + entry.guid + " (" + description + ") active; effects:" +
        (entry.effects.systemEffectsDisabled ? std::string(" disabled")
                                             : effects.empty() ? std::string(" none") : effects));
    if (auto* paced = dynamic_cast<PacedDevice*>(entry.device.get())) {
        log("endpoint " + entry.guid + ": " + paced->schedulingNote());
    }
    if (entry.device->playsContinuously()) buildChain(entry);
    return entry.guid;
}

// Returns false for an unknown kind or a failed registry write. Naming the current default again
// succeeds without a write or a log line.
bool AudioHost::setDefaultEndpoint(const std::string& kindKey) {
    auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](auto& e) { return e->kindKey == kindKey; });
    if (it == endpoints_.end()) return false;
    RegKey audio;
    if (regCreateKey(RegRoot::LocalMachine, kAudioEndpointsKey, kRegReadWrite, audio) != kErrorSuccess) return false;
    if (registryText(audio, kDefaultRenderEndpointValue) == (*it)->guid) return true;
    if (regSetString(audio, kDefaultRenderEndpointValue, (*it)->guid) != kErrorSuccess) return false;
    log("default render endpoint: " + (*it)->guid + " (" + (*it)->description + ")");
    return true;
}

// Closes an endpoint's streams and frees their slots without waiting for the audio side: only while
// nothing calls the endpoint's renderPeriod.
void AudioHost::releaseStreamsAtOnce(EndpointEntry& entry) {
    for (auto& c : connections_) {
        if (c->entry == &entry) closeConnection(*c, true);
    }
    for (auto p = pending_.begin(); p != pending_.end();) {
        if (p->entry == &entry) {
            entry.endpoint->freeSlot(p->slot);
            unmapStreamRing(p->ring, p->bytes);
            p = pending_.erase(p);
        } else {
            ++p;
        }
    }
    const bool hadStreams = entry.streams > 0;
    entry.streams = 0;
    entry.idleSince = Clock::now();
    if (hadStreams && entry.running) entry.device->clientStreamsChanged(false);
}

// Switches an endpoint to another rate, between 8000 and 384000 Hz; the current rate is accepted
// and changes nothing. Its streams are closed because their rings were opened for the old rate,
// and clients must open new ones. The caller has to make sure that nothing is rendering meanwhile,
// since slots and the chain are freed without waiting.
bool AudioHost::setEndpointRate(const std::string& kindKey, std::uint32_t sampleRate) {
    auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](auto& e) { return e->kindKey == kindKey; });
    if (it == endpoints_.end() || sampleRate < 8000 || sampleRate > 384000) return false;
    EndpointEntry& entry = **it;
    if (entry.endpoint->format().sampleRate == sampleRate) return true;
    releaseStreamsAtOnce(entry);
    // A chain is locked for one format, so it cannot live through the change. Remembering that
    // there was one lets it be rebuilt below for the new rate.
    const bool hadChain = entry.chain != nullptr;
    if (hadChain) {
        entry.endpoint->publishChain(nullptr);
        entry.chain.reset();
        log("endpoint " + entry.guid + ": effects unlocked and released");
    }
    entry.endpoint->setSampleRate(sampleRate);
    log("endpoint " + entry.guid + " (" + entry.description + ") now runs at " + std::to_string(sampleRate) + " Hz");
    if (hadChain || entry.device->playsContinuously()) buildChain(entry);
    return true;
}

void AudioHost::removeEndpoint(const std::string& kindKey) {
    auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](auto& e) { return e->kindKey == kindKey; });
    if (it == endpoints_.end()) return;
    EndpointEntry& entry = **it;
    for (auto& c : connections_) {
        if (c->entry == &entry) closeConnection(*c, true);
    }
    entry.device->stop();
    entry.running = false;
    // With the device stopped nothing renders: slots and the chain can go at once.
    releaseStreamsAtOnce(entry);
    entry.endpoint->publishChain(nullptr);
    entry.chain.reset();
    RegKey key;
    RegStatus st =
        regOpenKey(RegRoot::LocalMachine, std::string(kRenderEndpointsKey) + "\\" + entry.guid, kRegReadWrite, key);
    if (st == kErrorSuccess) st = regSetDword(key, kDeviceStateValue, DEVICE_STATE_NOTPRESENT);
    // Clients find endpoints in the registry: one still called active there is reported, not left
    // for a removed one.
    log("endpoint " + entry.guid + " (" + entry.description + ") removed" +
        (st == kErrorSuccess ? std::string()
                             : ", but the registry still calls it active: cannot mark it not present (" +
                                   std::string(regStatusText(st)) + ")"));
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(), [](auto& c) { return c->fd < 0; }),
                       connections_.end());
    endpoints_.erase(it);
}

bool AudioHost::start(std::string& error, const std::function<void()>& beforeServing) {
    if (!createDirectories(systemRoot())) {
        error = "cannot create the system root " + systemRoot();
        return false;
    }
    const std::string socketPath = proto::socketPath();
    switch (listener_.claim(socketPath)) {
        case StreamListener::Claim::Free:
            break;
        case StreamListener::Claim::PathTooLong:
            error = "the socket path " + socketPath + " is too long";
            return false;
        case StreamListener::Claim::LiveHost:
            error = "another audio host is running for " + systemRoot();
            return false;
        case StreamListener::Claim::NotASocket:
            error = socketPath + " exists and is not a socket";
            return false;
    }

    const std::uint32_t period = options_.format.periodFrames;
    if (addEndpoint("null", "Null Output", "Audio Host", std::make_unique<NullDevice>(period)).empty() ||
        addEndpoint("capture", "Capture Output", "Audio Host (writes capture.wav)",
                    std::make_unique<CaptureDevice>(period, joinPath(systemRoot(), "capture.wav")))
            .empty()) {
        error = "cannot bring up the built-in endpoints (see " + joinPath(systemRoot(), kLogName) + ")";
        return false;
    }
    nameDefaultEndpoint();
    if (beforeServing) beforeServing();

    if (!listener_.listen(error)) return false;
    log("listening on " + socketPath);
    return true;
}

// Finds running endpoints only. The result points into endpoints_ and is good until that endpoint
// is removed.
AudioHost::EndpointEntry* AudioHost::findEndpoint(const char* guid) {
    for (auto& e : endpoints_) {
        if (e->running && regNamesEqual(e->guid, guid)) return e.get();
    }
    return nullptr;
}

void AudioHost::openStream(Connection& c, const proto::Request& request, proto::Reply& reply, int& fd) {
    EndpointEntry* entry = findEndpoint(request.endpoint);
    if (entry == nullptr) {
        reply.hr = E_NOTFOUND;
        return;
    }
    const MixFormat& mix = entry->endpoint->format();
    if (c.entry != nullptr) {
        reply.hr = AUDCLNT_E_ALREADY_INITIALIZED;
        return;
    }
    // A user's share of the endpoint's slots; the last ones are kept for administrators.
    if (!c.administrator) {
        int mine = 0, users = 0;
        for (const auto& other : connections_) {
            if (other->entry != entry || other->administrator) continue;
            ++users;
            if (other->uid == c.uid) ++mine;
        }
        if (mine >= kUserStreamsPerEndpoint ||
            users >= static_cast<int>(kMaxStreamsPerEndpoint) - kAdministratorStreamsPerEndpoint) {
            reply.hr = AUDCLNT_E_DEVICE_IN_USE;
            logForClient(c, "stream on " + entry->guid + " refused to pid " + std::to_string(c.pid) + " (uid " +
                                std::to_string(c.uid) + "): " +
                                (mine >= kUserStreamsPerEndpoint ? "its user holds " + std::to_string(mine) + " streams there"
                                                                 : "the slots left are kept for administrators"));
            return;
        }
    }
    if (request.channels != mix.channels || request.sampleRate != mix.sampleRate) {
        reply.hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
        return;
    }
    if (request.bufferFrames < mix.periodFrames * 2 || request.bufferFrames > mix.sampleRate * 2) {
        reply.hr = AUDCLNT_E_BUFFER_SIZE_ERROR;
        return;
    }
    const std::size_t bytes = proto::ringBytes(mix.channels, request.bufferFrames);
    StreamRingMemory memory;
    if (!createStreamRing(bytes, memory)) {
        reply.hr = E_OUTOFMEMORY;
        return;
    }
    auto* ring = static_cast<proto::RingHeader*>(memory.view);
    ring->magic = proto::kRingMagic;
    ring->version = proto::kRingVersion;
    ring->channels = mix.channels;
    ring->capacityFrames = request.bufferFrames;
    ring->sampleRate = mix.sampleRate;

    // The first stream of an endpoint builds its effect chain (again, after an idle one was released).
    buildChain(*entry);
    const int slot = entry->endpoint->attachStream(ring, request.bufferFrames);
    if (slot < 0) {
        discardStreamRing(memory);
        reply.hr = AUDCLNT_E_DEVICE_IN_USE;
        return;
    }
    c.entry = entry;
    c.slot = slot;
    c.ring = memory.view;
    c.ringBytes = bytes;
    if (++entry->streams == 1) entry->device->clientStreamsChanged(true);
    reply.bufferFrames = request.bufferFrames;
    fd = memory.fd;
    logForClient(c, "stream opened on " + entry->guid + " by pid " + std::to_string(c.pid) + " (" +
                        std::to_string(request.bufferFrames) + " frames)");
}

void AudioHost::handleRequest(Connection& c) {
    proto::Request request{};
    const StreamRequestStatus status = receiveStreamRequest(c.fd, request);
    if (status == StreamRequestStatus::PeerClosed) {
        closeConnection(c, false);
        return;
    }
    if (status == StreamRequestStatus::None) return;
    c.lastRequest = Clock::now();
    if (status == StreamRequestStatus::Malformed) {
        logForClient(c, "malformed request from pid " + std::to_string(c.pid) + ": connection closed");
        closeConnection(c, true);
        return;
    }
    proto::Reply reply{};
    reply.magic = proto::kMessageMagic;
    reply.hr = S_OK;
    // The endpoint's own mix format (an endpoint of a sound server runs at its graph's rate).
    const EndpointEntry* named = findEndpoint(request.endpoint);
    const MixFormat& mix = named != nullptr ? named->endpoint->format() : options_.format;
    reply.channels = mix.channels;
    reply.sampleRate = mix.sampleRate;
    reply.channelMask = mix.channelMask;
    reply.periodFrames = mix.periodFrames;
    int fd = -1;
    switch (static_cast<proto::Op>(request.op)) {
        case proto::Op::GetMixFormat:
            if (findEndpoint(request.endpoint) == nullptr) reply.hr = E_NOTFOUND;
            break;
        case proto::Op::GetVolume:
            if (EndpointEntry* e = findEndpoint(request.endpoint)) {
                reply.volume = e->volume;
            } else {
                reply.hr = E_NOTFOUND;
            }
            break;
        case proto::Op::OpenStream:
            openStream(c, request, reply, fd);
            break;
        default:
            reply.hr = E_INVALIDARG;
            break;
    }
    if (!sendStreamReply(c.fd, reply, fd)) closeConnection(c, true);
}

void AudioHost::closeConnection(Connection& c, bool hostInitiated) {
    if (c.entry != nullptr) {
        auto* ring = static_cast<proto::RingHeader*>(c.ring);
        if (hostInitiated) std::atomic_ref<std::uint32_t>(ring->invalidated).store(1, std::memory_order_release);
        c.entry->endpoint->detachStream(c.slot);
        pending_.push_back({c.entry, c.slot, c.ring, c.ringBytes});
        logForClient(c, "stream closed on " + c.entry->guid + " (pid " + std::to_string(c.pid) + ")");
        c.entry = nullptr;
        c.slot = -1;
        c.ring = nullptr;
    }
    closeStreamConnection(c.fd);
    c.fd = -1;
}

// Does nothing when a chain exists or no effects are configured, so each opened stream may call
// it. Creating and locking happen here on the control side; the audio side sees the chain only
// once it is published.
void AudioHost::buildChain(EndpointEntry& entry) {
    if (entry.chain != nullptr || entry.effects.clsids.empty()) return;
    auto chain = EffectChain::build(entry.effects.clsids, entry.endpoint->format(), entry.endpoint->maxFrames(),
                                    entry.guid, [this](const std::string& line) { log(line); });
    // If every effect was left out, the empty chain is dropped, and the next stream to open tries
    // again.
    if (chain->size() > 0) {
        entry.chain = std::move(chain);
        entry.endpoint->publishChain(entry.chain.get());
    }
}

// Retracts the chain, waits for the period that may still be using it, then frees it. The wait
// blocks the control loop for up to a second.
void AudioHost::retireChain(EndpointEntry& entry) {
    entry.endpoint->publishChain(nullptr);
    // Read after the retraction, which makes the test sound: with a mark of 100, a period that had
    // loaded the chain ends by raising the count to 101. A mark read earlier could be passed while
    // a later period had just loaded the old chain.
    const std::uint64_t mark = entry.endpoint->periodMark();
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // An endpoint whose device is stopped has no period to wait for, and its count would not move.
    while (entry.running && !entry.endpoint->chainReleased(mark) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (entry.running && !entry.endpoint->chainReleased(mark)) {
        // The device stopped calling without saying so; keep the chain rather than free it under it.
        log("endpoint " + entry.guid + ": the device did not finish its period; effects kept");
        entry.endpoint->publishChain(entry.chain.get());
        return;
    }
    entry.chain.reset();
    log("endpoint " + entry.guid + ": effects unlocked and released");
}

void AudioHost::housekeeping() {
    // Streams the audio side has let go of.
    for (auto p = pending_.begin(); p != pending_.end();) {
        if (p->entry->endpoint->streamReleased(p->slot) || !p->entry->running) {
            p->entry->endpoint->freeSlot(p->slot);
            unmapStreamRing(p->ring, p->bytes);
            if (--p->entry->streams == 0) {
                p->entry->idleSince = Clock::now();
                if (p->entry->running) p->entry->device->clientStreamsChanged(false);
            }
            p = pending_.erase(p);
        } else {
            ++p;
        }
    }
    // A client that does not feed its stream (or never started it) loses it; the others play on. A
    // connection without a stream that says nothing is closed as well.
    const auto now = Clock::now();
    for (auto& c : connections_) {
        if (c->fd < 0) continue;
        if (c->entry != nullptr && c->entry->endpoint->streamStalled(c->slot)) {
            logForClient(*c, "stream of pid " + std::to_string(c->pid) + " on " + c->entry->guid +
                                 " supplied nothing for 2 s: closed");
            closeConnection(*c, true);
        } else if (c->entry == nullptr && now - c->lastRequest >= kIdleConnectionTimeout) {
            logForClient(*c, "connection of pid " + std::to_string(c->pid) + " idle for " +
                                 std::to_string(kIdleConnectionTimeout.count()) + " s: closed");
            closeConnection(*c, true);
        }
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(), [](auto& c) { return c->fd < 0; }),
                       connections_.end());
    // Effects of endpoints without streams are released after a while.
    const auto linger = std::chrono::duration<double>(options_.chainLingerSeconds);
    for (auto& e : endpoints_) {
        if (e->chain != nullptr && e->streams == 0 && !e->device->playsContinuously() &&
            Clock::now() - e->idleSince >= linger) {
            retireChain(*e);
        }
    }
}

// Every pending connection is taken; one over its user's share, or over what is left once the
// administrators' connections are kept, is closed at once.
void AudioHost::acceptConnections() {
    for (;;) {
        auto c = std::make_unique<Connection>();
        c->fd = listener_.accept(c->pid, c->uid);
        if (c->fd < 0) break;
        c->administrator = c->uid != StreamListener::kUnknownPeerUser && isAdministratorsOwner(c->uid);
        std::size_t mine = 0, users = 0;
        for (const auto& other : connections_) {
            if (other->fd < 0 || other->administrator) continue;
            ++users;
            if (other->uid == c->uid) ++mine;
        }
        const bool full = connections_.size() >= kMaxConnections;
        const bool overShare = !c->administrator && (mine >= kUserConnections ||
                                                     users >= kMaxConnections - kAdministratorConnections);
        if (full || overShare) {
            logForClient(*c, "connection of pid " + std::to_string(c->pid) + " (uid " + std::to_string(c->uid) +
                                 ") refused: " +
                                 (full ? std::string("the host serves ") + std::to_string(kMaxConnections) + " already"
                                       : mine >= kUserConnections ? "its user holds " + std::to_string(mine)
                                                                : std::string("the rest is kept for administrators")));
            closeStreamConnection(c->fd);
            continue;
        }
        connections_.push_back(std::move(c));
    }
}

// Registers a callback that run calls on its own thread whenever poll reports any event on fd,
// errors and hang-ups included.
void AudioHost::watch(int fd, std::function<void()> onReadable) { watched_.emplace_back(fd, std::move(onReadable)); }

int AudioHost::housekeepingTimeoutMs(Clock::time_point socketCheck, bool socketWatched) const {
    if (!pending_.empty()) return kHousekeepingMs;
    for (const auto& e : endpoints_) {
        if (e->streams > 0) return kHousekeepingMs;
    }
    std::optional<Clock::time_point> due;
    const auto sooner = [&due](Clock::time_point t) {
        if (!due || t < *due) due = t;
    };
    if (!socketWatched) sooner(socketCheck);
    for (const auto& c : connections_) {
        if (c->fd >= 0 && c->entry == nullptr) sooner(c->lastRequest + kIdleConnectionTimeout);
    }
    const auto linger = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.chainLingerSeconds));
    for (const auto& e : endpoints_) {
        if (e->chain != nullptr && e->streams == 0 && !e->device->playsContinuously()) sooner(e->idleSince + linger);
    }
    if (!due) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
}

int AudioHost::run(int stopFd) {
    // Devices that come up before the first client (a reachable sound server's sinks) are here now.
    markAbsentEndpoints();
    Poller fds;
    // The socket's folder tells when the socket is removed or replaced; where it cannot be watched
    // the loop looks every so often.
    FolderWatch rootWatch;
    std::string watchError;
    if (!rootWatch.open(systemRoot(), watchError, false)) log(watchError + "; the socket is checked every 500 ms");
    const std::string socketName = std::filesystem::path(listener_.path()).filename().string();
    auto nextSocketCheck = Clock::now() + kSocketCheckInterval;
    std::optional<Clock::time_point> socketCheckDue;
    for (;;) {
        fds.clear();
        fds.add(stopFd);
        fds.add(listener_.fd());
        const std::size_t rootIndex = rootWatch.active() ? fds.add(rootWatch.fd()) : SIZE_MAX;
        const std::size_t firstWatched = fds.size();
        for (auto& w : watched_) fds.add(w.first);
        const std::size_t firstConnection = fds.size();
        for (auto& c : connections_) fds.add(c->fd);
        std::string pollError;
        if (!fds.wait(housekeepingTimeoutMs(socketCheckDue ? *socketCheckDue : nextSocketCheck,
                                            rootWatch.active() && !socketCheckDue),
                     pollError)) {
            log("poll failed: " + pollError);
            break;
        }
        if (fds.ready(0)) break;
        if (fds.readable(1)) acceptConnections();
        if (rootIndex != SIZE_MAX && fds.ready(rootIndex) && rootWatch.consume(socketName)) {
            // The socket went (or came): look once the change is over. A system root being removed
            // is still being emptied; the host's goodbye written into it meanwhile would keep it
            // from going. Once the folder itself is gone there is nothing left to wait for.
            socketCheckDue = Clock::now() + (rootWatch.active() ? kSocketSettleTime : Clock::duration::zero());
        }
        bool backendRan = false;
        for (std::size_t i = 0; i < watched_.size(); ++i) {
            if (fds.ready(firstWatched + i)) {
                watched_[i].second();
                backendRan = true;
            }
        }
        // A backend may have removed endpoints and their connections: their events come again.
        if (backendRan) fds.truncate(firstConnection);
        // The connections polled are the first ones of the list (accepted ones were appended).
        for (std::size_t i = firstConnection; i < fds.size(); ++i) {
            Connection& c = *connections_[i - firstConnection];
            if (c.fd < 0 || !fds.ready(i)) continue;
            if (fds.readable(i)) {
                handleRequest(c);
            } else {
                closeConnection(c, false);
            }
        }
        housekeeping();
        // A host whose socket is gone serves no one any more: no client can reach it, and a new host
        // may already serve the same system root.
        if ((socketCheckDue && Clock::now() >= *socketCheckDue) || (!rootWatch.active() && Clock::now() >= nextSocketCheck)) {
            socketCheckDue.reset();
            nextSocketCheck = Clock::now() + kSocketCheckInterval;
            if (!listener_.isOurs()) {
                log("the socket " + listener_.path() + " was removed or replaced");
                break;
            }
        }
    }
    log("stopping");
    shutdown();
    return 0;
}

void AudioHost::shutdown() {
    for (auto& c : connections_) closeConnection(*c, true);
    connections_.clear();
    for (auto& e : endpoints_) {
        if (e->running) {
            e->device->stop();
            e->running = false;
            const std::string report = e->device->report();
            if (!report.empty()) log("endpoint " + e->guid + " (" + e->description + "): " + report);
        }
    }
    for (auto& p : pending_) {
        p.entry->endpoint->freeSlot(p.slot);
        unmapStreamRing(p.ring, p.bytes);
    }
    pending_.clear();
    for (auto& e : endpoints_) {
        if (e->chain != nullptr) {
            e->endpoint->publishChain(nullptr);
            e->chain.reset();
            log("endpoint " + e->guid + ": effects unlocked and released");
        }
    }
    endpoints_.clear();
    listener_.close();
}

}  // namespace ostrel::audio_host
