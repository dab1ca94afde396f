// OstrelProApo: the mastering processing object. The audio engine negotiates a format with it,
// locks it for one float format and then calls APOProcess for every buffer on its real-time thread.
// Each buffer is mastered in place by the object's MasteringEngine with the configuration found in
// the shared state block; the engine's meters go back into the block while the studio asks for them.
#pragma once

#include <atomic>
#include <cstdint>

#include "apo/block_watcher.h"
#include "engine/engine.h"
#include "platform/apo_interfaces.h"
#include "shared_state/shared_state.h"

namespace ostrel::apo {

class OstrelProApo;

// View 1, the object's own identity for aggregation: an IUnknown whose three slots act on the
// object itself and are never forwarded to an outer object.
struct INonDelegatingUnknown : platform::IUnknown {
    platform::HRESULT OSTREL_STDCALL QueryInterface(platform::REFIID iid, void** object) final;
    platform::ULONG OSTREL_STDCALL AddRef() final;
    platform::ULONG OSTREL_STDCALL Release() final;
};

// Views 2 to 5: the IUnknown slots of Interface forward to the object's outer unknown.
template <class Interface>
struct ForwardingUnknown : Interface {
    platform::HRESULT OSTREL_STDCALL QueryInterface(platform::REFIID iid, void** object) final;
    platform::ULONG OSTREL_STDCALL AddRef() final;
    platform::ULONG OSTREL_STDCALL Release() final;
};

// Channel mask of a channel count: 1 front centre, 2 front pair, 4 front and back pairs, 6 5.1,
// 8 7.1 with the side pair, 0 for every other count.
platform::DWORD defaultChannelMask(std::uint32_t channels) noexcept;

class OstrelProApo final : public INonDelegatingUnknown,
                           public ForwardingUnknown<platform::IAudioProcessingObject>,
                           public ForwardingUnknown<platform::IAudioProcessingObjectConfiguration>,
                           public ForwardingUnknown<platform::IAudioProcessingObjectRT>,
                           public ForwardingUnknown<platform::IAudioSystemEffects3> {
public:
    // outer is the aggregating object, or null. Starts with one reference on the non-delegating
    // unknown, the engine at 48000 Hz with the first built-in preset, and the block opened if it exists.
    explicit OstrelProApo(platform::IUnknown* outer) noexcept;

    // The non-delegating unknown as the IUnknown that callers (and an aggregating object) hold.
    platform::IUnknown* nonDelegatingUnknown() noexcept;

    // What view 1 does.
    platform::HRESULT NonDelegatingQueryInterface(platform::REFIID iid, void** object);
    platform::ULONG NonDelegatingAddRef();
    platform::ULONG NonDelegatingRelease();

    // Where views 2 to 5 send their IUnknown calls.
    platform::IUnknown* outerUnknown() const noexcept { return outerUnknown_; }

    // IAudioProcessingObject
    platform::HRESULT OSTREL_STDCALL Reset() override;
    platform::HRESULT OSTREL_STDCALL GetLatency(platform::HNSTIME* latency) override;
    platform::HRESULT OSTREL_STDCALL GetRegistrationProperties(platform::APO_REG_PROPERTIES** properties) override;
    platform::HRESULT OSTREL_STDCALL Initialize(platform::UINT32 byteCount, platform::BYTE* data) override;
    platform::HRESULT OSTREL_STDCALL IsInputFormatSupported(platform::IAudioMediaType* oppositeFormat,
                                                            platform::IAudioMediaType* requestedFormat,
                                                            platform::IAudioMediaType** supportedFormat) override;
    platform::HRESULT OSTREL_STDCALL IsOutputFormatSupported(platform::IAudioMediaType* oppositeFormat,
                                                             platform::IAudioMediaType* requestedFormat,
                                                             platform::IAudioMediaType** supportedFormat) override;
    platform::HRESULT OSTREL_STDCALL GetInputChannelCount(platform::UINT32* channelCount) override;

    // IAudioProcessingObjectConfiguration
    platform::HRESULT OSTREL_STDCALL LockForProcess(platform::UINT32 inputCount,
                                                    platform::APO_CONNECTION_DESCRIPTOR** inputConnections,
                                                    platform::UINT32 outputCount,
                                                    platform::APO_CONNECTION_DESCRIPTOR** outputConnections) override;
    platform::HRESULT OSTREL_STDCALL UnlockForProcess() override;

    // IAudioProcessingObjectRT
    void OSTREL_STDCALL APOProcess(platform::UINT32 inputCount, platform::APO_CONNECTION_PROPERTY** inputConnections,
                                   platform::UINT32 outputCount,
                                   platform::APO_CONNECTION_PROPERTY** outputConnections) override;
    platform::UINT32 OSTREL_STDCALL CalcInputFrames(platform::UINT32 outputFrameCount) override;
    platform::UINT32 OSTREL_STDCALL CalcOutputFrames(platform::UINT32 inputFrameCount) override;

    // IAudioSystemEffects2 / 3
    platform::HRESULT OSTREL_STDCALL GetEffectsList(platform::GUID** effectIds, platform::UINT32* count,
                                                    platform::HANDLE event) override;
    platform::HRESULT OSTREL_STDCALL GetControllableSystemEffectsList(platform::AUDIO_SYSTEMEFFECT** effects,
                                                                      platform::UINT32* count,
                                                                      platform::HANDLE event) override;
    platform::HRESULT OSTREL_STDCALL SetAudioSystemEffectState(platform::GUID effectId, platform::INT32 state) override;

private:
    ~OstrelProApo();

    platform::HRESULT negotiateFormat(platform::IAudioMediaType* oppositeFormat,
                                      platform::IAudioMediaType* requestedFormat,
                                      platform::IAudioMediaType** supportedFormat);
    void openBlockIfNeeded() noexcept;
    // Applies the block's configuration when its counter moved (or the effect state changed) since the
    // last one applied. One read attempt, no waiting, no allocation.
    void refreshConfig() noexcept;
    void publishTelemetry() noexcept;

    platform::IUnknown* outerUnknown_;
    std::atomic<std::int32_t> refCount_{1};
    bool locked_ = false;
    bool initialized_ = false;
    // Written by SetAudioSystemEffectState on any thread, read by the real-time path.
    std::atomic<bool> effectEnabled_{true};
    std::uint32_t channelCount_ = 2;
    double sampleRate_ = 48000.0;
    std::uint64_t lastConfigSeq_ = 0;
    SharedStateHandle sharedState_{};
    // Every change of the effect state bumps effectStateChanges_; the refresh re-applies the block's
    // configuration until appliedEffectChanges_ has caught up, so a configuration applied with
    // bypass forced on while the effect was off never outlives the off state.
    std::atomic<std::uint32_t> effectStateChanges_{0};
    std::uint32_t appliedEffectChanges_ = 0;
    // Runs while locked; each restoration of the block makes the refresh read its configuration again.
    BlockWatcher blockWatcher_;
    std::uint32_t appliedRestorations_ = 0;
    MasteringEngine engine_;
};

inline platform::HRESULT INonDelegatingUnknown::QueryInterface(platform::REFIID iid, void** object) {
    return static_cast<OstrelProApo*>(this)->NonDelegatingQueryInterface(iid, object);
}
inline platform::ULONG INonDelegatingUnknown::AddRef() { return static_cast<OstrelProApo*>(this)->NonDelegatingAddRef(); }
inline platform::ULONG INonDelegatingUnknown::Release() {
    return static_cast<OstrelProApo*>(this)->NonDelegatingRelease();
}

template <class Interface>
platform::HRESULT ForwardingUnknown<Interface>::QueryInterface(platform::REFIID iid, void** object) {
    return static_cast<OstrelProApo*>(this)->outerUnknown()->QueryInterface(iid, object);
}
template <class Interface>
platform::ULONG ForwardingUnknown<Interface>::AddRef() {
    return static_cast<OstrelProApo*>(this)->outerUnknown()->AddRef();
}
template <class Interface>
platform::ULONG ForwardingUnknown<Interface>::Release() {
    return static_cast<OstrelProApo*>(this)->outerUnknown()->Release();
}

}  // namespace ostrel::apo
