#include "audio_host/pipewire_endpoints.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "audio_host/effect_chain.h"
#include "audio_host/pipewire_backend.h"

namespace ostrel::audio_host {

namespace {

// One sink as a device of the host: PipeWire's cycle hands the virtual sink's mix to the endpoint,
// whose mix, effects and clamp make what the real sink plays. The endpoint runs at the graph's rate:
// a format at another rate is not processed (the sink passes its mix through) until the control
// thread has given the endpoint that rate (followRate).
class PipeWireDevice final : public Device, public pipewire::SinkProcessor {
public:
    // rateWanted is called on the backend's thread when the sink's format has a rate the endpoint
    // does not run at; the control thread is then to call followRate.
    PipeWireDevice(std::shared_ptr<pipewire::Backend> backend, std::string nodeName, std::function<void()> rateWanted)
        : backend_(std::move(backend)), nodeName_(std::move(nodeName)), rateWanted_(std::move(rateWanted)) {}
    ~PipeWireDevice() override { stop(); }

    bool start(Endpoint& endpoint, std::string&) override {
        std::lock_guard lock(formatMutex_);
        endpoint_ = &endpoint;
        return true;
    }
    void stop() override {
        if (!attached_) return;
        final_ = backend_->stats(nodeName_);  // the figures of the run, for report
        backend_->detach(nodeName_);
        attached_ = false;
        reported_ = true;
    }
    std::uint32_t maxFrames() const override { return kMaxFrames; }
    std::string report() const override {
        if (!reported_) return {};
        const pipewire::SinkStats& st = final_;
        return "pipewire " + nodeName_ + ": " + std::to_string(st.cycles) + " cycles of " + std::to_string(st.quantum) +
               " frames at " + std::to_string(st.sampleRate) + " Hz, " + std::to_string(st.underruns) + " underruns, " +
               std::to_string(st.missedInput) + " cycles without input, " + std::to_string(st.missedOutput) +
               " without an output buffer";
    }
    bool playsContinuously() const override { return true; }

    // With virtualSink the applications' sound goes through the endpoint too (its effects run);
    // without, the endpoint plays only the host's own client streams to the sink.
    // The streams are inactive while the host's own client streams play nothing, so that the sink can
    // idle and be suspended like any other; a virtual sink is active besides while an application is
    // linked to it (the backend follows its links).
    void attach(bool virtualSink) {
        attached_ = true;
        virtualSink_ = virtualSink;
        active_ = clientsPlaying_;
        backend_->attach(nodeName_, this, virtualSink, active_);
    }
    void clientStreamsChanged(bool playing) override {
        clientsPlaying_ = playing;
        if (!changingRate_) applyActive();
    }

    bool prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxFrames) override {
        std::lock_guard lock(formatMutex_);
        const MixFormat& format = endpoint_->format();
        if (channels != format.channels || maxFrames > endpoint_->maxFrames()) return false;
        if (sampleRate == format.sampleRate) {
            wantedRate_ = 0;  // a change asked for before is overtaken: the sink is back at our rate
            return true;
        }
        const bool asked = wantedRate_ != 0;
        wantedRate_ = sampleRate;
        if (!asked && rateWanted_) rateWanted_();
        return false;
    }

    // Control thread: gives the endpoint the rate the sink negotiated (its streams are closed, its
    // effects locked again), then lets the sink process. Nothing renders meanwhile: the last prepare
    // returned false, and a new one waits for the lock.
    void followRate(AudioHost& host, const std::string& kindKey) {
        {
            std::lock_guard lock(formatMutex_);
            if (wantedRate_ == 0) return;
            const std::uint32_t rate = wantedRate_;
            wantedRate_ = 0;
            // The streams the host closes now change the activity only after the lock is let go:
            // the backend's thread takes the lock under its own.
            changingRate_ = true;
            const bool followed = host.setEndpointRate(kindKey, rate);
            changingRate_ = false;
            if (!followed) {
                host.log("pipewire: sink " + nodeName_ + " runs at " + std::to_string(rate) +
                         " Hz, which its endpoint cannot take; its sound passes unprocessed");
                return;
            }
        }
        applyActive();
        backend_->prepareAgain(nodeName_);
    }
    void process(float* interleaved, std::uint32_t frames, bool inputSilent) noexcept override {
        endpoint_->renderPeriod(interleaved, frames, interleaved, !inputSilent);
    }

    // The backend hands out at most this many frames at once.
    static constexpr std::uint32_t kMaxFrames = 8192;

private:
    void applyActive() {
        const bool active = clientsPlaying_;
        if (!attached_ || active == active_) return;
        active_ = active;
        backend_->setActive(nodeName_, active);
    }

    // Shared: the host may destroy its devices after the endpoints' manager has gone.
    std::shared_ptr<pipewire::Backend> backend_;
    std::string nodeName_;
    std::function<void()> rateWanted_;
    // Guards the endpoint's format between prepare (backend thread) and followRate (control thread).
    std::mutex formatMutex_;
    std::uint32_t wantedRate_ = 0;  // a rate the sink negotiated and the endpoint does not run at yet
    Endpoint* endpoint_ = nullptr;
    bool attached_ = false;
    bool reported_ = false;
    // Control thread only.
    bool virtualSink_ = false;
    bool clientsPlaying_ = false;  // the host's own client streams play to the sink
    bool active_ = true;           // what the backend was told
    bool changingRate_ = false;
    pipewire::SinkStats final_;
};

// Backend events arrive on PipeWire's thread and wait here for the host's control thread. Shared
// with the backend's callbacks, which may outlive the manager by a little.
struct Mailbox {
    struct Event {
        enum Kind { Added, Removed, Default, Connection, Rate, Unreachable } kind = Added;
        pipewire::SinkInfo sink;  // for Unreachable: the reason in nodeName
        bool connected = false;
    };

    int fd = -1;
    std::mutex mutex;  // guards queue and open; never taken on an audio path
    std::deque<Event> queue;
    bool open = true;

    ~Mailbox() {
        if (fd >= 0) ::close(fd);
    }
    void post(Event event) {
        std::lock_guard lock(mutex);
        if (!open) return;
        queue.push_back(std::move(event));
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);  // a full counter still wakes the reader
    }
    bool take(Event& event) {
        std::lock_guard lock(mutex);
        if (queue.empty()) return false;
        event = std::move(queue.front());
        queue.pop_front();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
        queue.clear();
    }
};

}  // namespace

// Backend events arrive on PipeWire's thread; they are queued and handled on the host's control
// thread, which alone may add and remove endpoints.
struct PipeWireEndpoints::Impl {
    using Event = Mailbox::Event;

    AudioHost& host;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::shared_ptr<pipewire::Backend> backend;
    std::map<std::string, PipeWireDevice*> devices;  // the sinks that are endpoints now (the host owns them)
    std::string defaultSink;

    explicit Impl(AudioHost& h) : host(h) {}

    void drain() {
        std::uint64_t count = 0;
        (void)!::read(mailbox->fd, &count, sizeof count);
        Event event;
        while (mailbox->take(event)) handle(event);
    }

    void handle(const Event& event) {
        switch (event.kind) {
            case Event::Added: add(event.sink); break;
            case Event::Removed: remove(event.sink.nodeName); break;
            case Event::Default:
                defaultSink = event.sink.nodeName;
                if (devices.count(defaultSink) != 0) host.setDefaultEndpoint(kindKey(defaultSink));
                break;
            case Event::Connection:
                host.log(event.connected ? "pipewire: connected" : "pipewire: server lost; waiting for it to return");
                break;
            case Event::Unreachable:
                host.log("pipewire: no sound server reachable: " + event.sink.nodeName +
                         "; the host's own endpoints serve until one answers");
                break;
            case Event::Rate:
                if (auto it = devices.find(event.sink.nodeName); it != devices.end())
                    it->second->followRate(host, kindKey(event.sink.nodeName));
                break;
        }
    }

    void add(const pipewire::SinkInfo& sink) {
        // A sink whose description changed comes up again under its new name.
        if (devices.count(sink.nodeName) != 0) remove(sink.nodeName);
        std::weak_ptr<Mailbox> box = mailbox;
        auto device = std::make_unique<PipeWireDevice>(backend, sink.nodeName, [box, name = sink.nodeName] {
            if (auto b = box.lock()) b->post({Event::Rate, {name, {}, {}}, false});
        });
        PipeWireDevice* raw = device.get();
        const std::string guid = host.addEndpoint(kindKey(sink.nodeName), sink.description, sink.adapterName, std::move(device));
        if (guid.empty()) return;
        devices[sink.nodeName] = raw;
        host.log("pipewire: sink " + sink.nodeName + " is endpoint " + guid);
        // The settings the host read for the endpoint decide whether the applications' sound is
        // processed; the host's own client streams play to the sink either way.
        const bool processed = !readEndpointEffects(guid).clsids.empty();
        raw->attach(processed);
        if (processed) {
            host.log("pipewire: sink " + sink.nodeName + " processed through \"" + sink.description + " (Ostrel PRO)\"");
        }
        if (sink.nodeName == defaultSink) host.setDefaultEndpoint(kindKey(sink.nodeName));
    }

    void remove(const std::string& nodeName) {
        if (devices.erase(nodeName) == 0) return;
        host.removeEndpoint(kindKey(nodeName));  // stops (detaches) and destroys the device
    }
};

PipeWireEndpoints::PipeWireEndpoints(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<PipeWireEndpoints> PipeWireEndpoints::start(AudioHost& host) {
    auto impl = std::make_unique<Impl>(host);
    impl->mailbox->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->mailbox->fd < 0) {
        host.log(std::string("pipewire: no event descriptor: ") + std::strerror(errno));
        return nullptr;
    }
    std::shared_ptr<Mailbox> box = impl->mailbox;
    using Event = Mailbox::Event;
    pipewire::BackendEvents events;
    events.sinkAdded = [box](const pipewire::SinkInfo& s) { box->post({Event::Added, s, false}); };
    events.sinkRemoved = [box](const std::string& name) { box->post({Event::Removed, {name, {}, {}}, false}); };
    events.defaultSinkChanged = [box](const std::string& name) { box->post({Event::Default, {name, {}, {}}, false}); };
    events.connectionChanged = [box](bool c) { box->post({Event::Connection, {}, c}); };
    events.unreachable = [box](const std::string& why) { box->post({Event::Unreachable, {why, {}, {}}, false}); };
    pipewire::Backend::Options options;
    options.applicationName = "audiodg";
    // The endpoints follow the graph's rate (sampleRate 0): no conversion between the graph and the
    // effects, which are locked again at each new rate.
    options.sampleRate = 0;
    impl->backend = pipewire::Backend::create(std::move(events), options);
    if (!impl->backend) {
        host.log("pipewire: the PipeWire library cannot start; no PipeWire endpoints");
        return nullptr;
    }
    Impl* raw = impl.get();
    host.watch(impl->mailbox->fd, [raw] { raw->drain(); });
    // A reachable server's sinks and default are endpoints before the host serves its first client
    // (its socket appears only after this): one round trip lists the sinks, the second brings their
    // properties and the default. A server that does not answer delays the start by at most 2 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto roundTrip = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 && impl->backend->sync(static_cast<std::uint32_t>(left.count()));
    };
    const bool connected = impl->backend->connected();
    const bool listed = connected && roundTrip() && roundTrip();
    raw->drain();
    if (connected && !listed) host.log("pipewire: the sound server did not list its sinks within 2 s; serving without them for now");
    return std::unique_ptr<PipeWireEndpoints>(new PipeWireEndpoints(std::move(impl)));
}

PipeWireEndpoints::~PipeWireEndpoints() {
    // The host stops and destroys the devices at its shutdown; the backend lives as long as one of
    // them and gives the default sink back when the last owner lets go.
    impl_->mailbox->close();
}

}  // namespace ostrel::audio_host
