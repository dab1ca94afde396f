// The audio host's endpoints for the sinks of a PipeWire server: each sink is registered as a render
// endpoint while it exists (kind "pipewire:<node name>", so its GUID stays across restarts; removed,
// DeviceState "not present", when it goes away or the server is lost). The host's own client
// streams on such an endpoint play to the sink. An endpoint whose effect settings name an effect is
// attached: its virtual sink takes the applications' sound, which runs with the host's own client
// streams through the endpoint's mix, effects and clamp and then plays to the real sink. The
// server's default sink is the host's default render endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio_host/host.h"

namespace ostrel::audio_host {

class PipeWireEndpoints {
public:
    // Starts following the server (now or whenever one becomes reachable). Each endpoint comes up at
    // the host's mix rate and then runs at the rate of the server's graph: when the graph changes
    // its rate, the endpoint's client streams are closed (their clients open new ones at the new mix
    // format) and its effects are locked again at the new rate. Call on the control thread before
    // AudioHost::run and keep it until run has returned; nullptr (logged) when the PipeWire library
    // cannot start.
    static std::unique_ptr<PipeWireEndpoints> start(AudioHost& host);
    // Stops taking the server's news. The sinks are detached, and the server's default sink given
    // back, when the host has stopped its devices.
    ~PipeWireEndpoints();
    PipeWireEndpoints(const PipeWireEndpoints&) = delete;
    PipeWireEndpoints& operator=(const PipeWireEndpoints&) = delete;

    // Registry kind of the endpoint of a sink.
    static std::string kindKey(const std::string& nodeName) { return "pipewire:" + nodeName; }

    struct Impl;

private:
    explicit PipeWireEndpoints(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::audio_host
