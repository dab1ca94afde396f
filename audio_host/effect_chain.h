// The effect chain of an endpoint: processing objects created by CLSID from the libraries the
// registry names, driven the way the platform's audio engine drives them (Initialize,
// IsInputFormatSupported, LockForProcess, then APOProcess in place for every period; UnlockForProcess
// and Release at the end).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_host/mix_format.h"
#include "system/com/apo_interfaces.h"
#include "system/com/com.h"
#include "os/dynamic_library.h"

namespace ostrel::audio_host {

// The effect CLSIDs an endpoint's FxProperties name, in processing order (stream, mode, endpoint
// effects; a composite list replaces its single value). Empty when system effects are disabled.
struct EndpointEffects {
    std::vector<system::CLSID> clsids;
    bool systemEffectsDisabled = false;
};
EndpointEffects readEndpointEffects(const std::string& endpointGuid);

class EffectChain {
public:
    using Log = std::function<void(const std::string&)>;

    // Creates and locks every effect for the mix format with periods of up to maxFrames frames. An
    // effect that fails to load, create, accept the format or lock is left out, with a line in the
    // log naming it and the step that failed.
    static std::unique_ptr<EffectChain> build(const std::vector<system::CLSID>& clsids, const MixFormat& format,
                                              std::uint32_t maxFrames, const std::string& endpointGuid,
                                              const Log& log);
    // Unlocks and releases every effect (their libraries stay loaded).
    ~EffectChain();
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;

    std::size_t size() const { return effects_.size(); }

    // Audio side: every effect in turn, in place; silent marks a period in which no client played.
    void process(float* buffer, std::uint32_t frames, bool silent) noexcept;

private:
    EffectChain() = default;

    struct Effect {
        system::CLSID clsid{};
        std::shared_ptr<os::DynamicLibrary> library;
        system::IAudioProcessingObject* object = nullptr;
        system::IAudioProcessingObjectConfiguration* configuration = nullptr;
        system::IAudioProcessingObjectRT* rt = nullptr;
        bool locked = false;
    };
    static void releaseEffect(Effect& effect);

    std::vector<Effect> effects_;
    system::IAudioMediaType* format_ = nullptr;
};

}  // namespace ostrel::audio_host
