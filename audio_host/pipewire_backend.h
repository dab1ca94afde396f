// The audio host's PipeWire endpoints: follows the audio sinks of a PipeWire server and, for each
// sink the host attaches, offers a virtual sink "<description> (Ostrel PRO)" that applications play
// into, makes it the default sink while the real sink is the default one, hands the virtual sink's
// mix to the host's processing each graph cycle and plays the result to the real sink in the same
// next cycle (one quantum added). Survives the server going away and reconnects when it returns.
//
// The header carries no PipeWire types, so the host builds the same with or without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::pipewire {

// What the host learns about one real audio sink, from the node's properties.
struct SinkInfo {
    std::string nodeName;     // node.name: stable across restarts of the server
    std::string description;  // node.description (node.nick, node.name when missing)
    std::string adapterName;  // the card or device the sink belongs to
};

// The host's side of one attached sink. prepare runs on the backend's control thread whenever the
// stream format is (re)negotiated (or on the thread that calls prepareAgain, under the backend's
// lock), never while process runs; process runs on PipeWire's real-time thread and must not
// allocate, lock or make system calls.
class SinkProcessor {
public:
    virtual ~SinkProcessor() = default;
    // New rate (or channel count) for the frames that follow; maxFrames bounds every later process.
    // Returning false makes the sink pass its mix through without processing until the next prepare.
    virtual bool prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxFrames) = 0;
    // Interleaved float frames of the virtual sink's mix, processed in place into what the real sink
    // plays. inputSilent is true when no application delivered audio this cycle (the buffer is zero).
    virtual void process(float* interleaved, std::uint32_t frames, bool inputSilent) noexcept = 0;
    // The sink stopped (detached, gone or the server lost); process is not called until a new prepare.
    virtual void stopped() {}
};

struct BackendEvents {
    // A real sink appeared, or one that was known changed its description or adapter name.
    std::function<void(const SinkInfo&)> sinkAdded;
    // A real sink went away (also for every known sink when the connection to the server is lost).
    std::function<void(const std::string& nodeName)> sinkRemoved;
    // Connected to a server (true) or lost it (false).
    std::function<void(bool connected)> connectionChanged;
    // The server's default sink changed: the real sink it is or stands for (empty when none).
    std::function<void(const std::string& nodeName)> defaultSinkChanged;
    // No server could be reached: why, in words (no runtime folder to look in, no socket there,
    // the connection refused, ...). Sent at the first failed try and again whenever the reason
    // changes, not at every retry.
    std::function<void(const std::string& reason)> unreachable;
};

// Figures of one attached sink, for the host's status and the tests.
struct SinkStats {
    bool running = false;          // streams of the sink are linked and processing
    std::uint32_t sampleRate = 0;  // negotiated rate
    std::uint32_t channels = 0;
    std::uint32_t quantum = 0;     // frames of the last cycle
    std::uint64_t cycles = 0;        // processed cycles
    std::uint64_t captureCycles = 0; // cycles of the virtual sink, processed or not
    std::uint64_t missedInput = 0;   // cycles without a buffer from the virtual sink (silence used)
    std::uint64_t missedOutput = 0;  // cycles without a buffer for the real sink
    std::uint64_t underruns = 0;     // cycles that found no processed mix to play (silence played)
};

class Backend {
public:
    struct Options {
        // Program name the server shows for the host's connection.
        std::string applicationName = "audiodg";
        // How often a lost or missing server is tried again.
        std::uint32_t reconnectMilliseconds = 500;
        // Rate at which attached sinks process; 0 follows the graph (the processor is prepared again
        // when the graph's rate changes), any other rate is kept and the server converts.
        std::uint32_t sampleRate = 0;
    };

    // Starts the backend's thread and tries to connect. Returns nullptr when the PipeWire library
    // cannot start; a server that is not (yet) reachable is not an error: the backend keeps trying.
    static std::unique_ptr<Backend> create(BackendEvents events, Options options);
    static std::unique_ptr<Backend> create(BackendEvents events) { return create(std::move(events), Options{}); }

    // Stops every attached sink, gives the earlier default sink back and disconnects.
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    bool connected() const;
    std::vector<SinkInfo> sinks() const;
    // The real sink that is the server's default or that the default virtual sink stands for.
    std::string defaultSink() const;

    // Attaches processing to the real sink named nodeName (now or whenever it appears). The processor
    // must outlive the attachment. A second attach of the same sink replaces the processor. Without
    // virtualSink there is only the stream to the real sink: the processor renders every cycle from
    // silence (the host's own client streams), applications keep playing to the real sink directly.
    // With active false the streams come up inactive (see setActive); a virtual sink's streams are
    // active besides while a link leads into the virtual sink (an application plays to it).
    void attach(const std::string& nodeName, SinkProcessor* processor, bool virtualSink = true, bool active = true);
    // Makes an attached sink's streams active (processed every cycle) or inactive: an inactive stream
    // holds no cycle of the graph, so the real sink idles and the session manager may suspend it, as
    // it does for any paused application. For a sink without a virtual sink while the host plays
    // nothing to it.
    void setActive(const std::string& nodeName, bool active);
    // Removes the virtual sink, gives the default back to the real sink it stood for, and calls the
    // processor's stopped. Returns when no process call runs any more.
    void detach(const std::string& nodeName);

    // Calls the processor's prepare again with the sink's negotiated format (after one that returned
    // false: the processor can take the format now). Nothing while no format is negotiated.
    void prepareAgain(const std::string& nodeName);

    SinkStats stats(const std::string& nodeName) const;
    // Node name of the virtual sink that stands for nodeName.
    static std::string virtualSinkName(const std::string& nodeName);

    // Waits until the backend's view of the server has caught up with everything the server had
    // to say at the moment of the call (sinks, default changes, streams). False when not connected
    // or on timeout.
    bool sync(std::uint32_t timeoutMilliseconds = 2000);

    struct Impl;

private:
    explicit Backend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::pipewire
