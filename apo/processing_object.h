// OstrelProApo: the mastering processing object. The audio engine negotiates a format with it,
// locks it for one float format and then calls APOProcess for every buffer on its real-time thread.
// Each buffer is mastered in place by the object's MasteringEngine with the configuration found in
// the shared state block; the engine's meters go back into the block while the studio asks for them.
#pragma once

#include <atomic>
#include <cstdint>

#include "apo/block_watcher.h"
#include "engine/engine.h"
#include "system/com/apo_interfaces.h"
#include "shared_state/shared_state.h"

namespace ostrel::apo {

class OstrelProApo;

// View 1, the object's own identity for aggregation: an IUnknown whose three slots act on the
// object itself and are never forwarded to an outer object.
struct INonDelegatingUnknown : system::IUnknown {
    system::HRESULT OSTREL_STDCALL QueryInterface(system::REFIID iid, void** object) final;
    system::ULONG OSTREL_STDCALL AddRef() final;
    system::ULONG OSTREL_STDCALL Release() final;
};

// Views 2 to 5: the IUnknown slots of Interface forward to the object's outer unknown.
template <class Interface>
struct ForwardingUnknown : Interface {
    system::HRESULT OSTREL_STDCALL QueryInterface(system::REFIID iid, void** object) final;
    system::ULONG OSTREL_STDCALL AddRef() final;
    system::ULONG OSTREL_STDCALL Release() final;
};

// Channel mask of a channel count: 1 front centre, 2 front pair, 4 front and back pairs, 6 5.1,
// 8 7.1 with the side pair, 0 for every other count.
system::DWORD defaultChannelMask(std::uint32_t channels) noexcept;

class OstrelProApo final : public INonDelegatingUnknown,
                           public ForwardingUnknown<system::IAudioProcessingObject>,
                           public ForwardingUnknown<system::IAudioProcessingObjectConfiguration>,
                           public ForwardingUnknown<system::IAudioProcessingObjectRT>,
                           public ForwardingUnknown<system::IAudioSystemEffects3> {
public:
    // outer is the aggregating object, or null. Starts with one reference on the non-delegating
    // unknown, the engine at 48000 Hz with the first built-in preset, and the block opened if it exists.
    explicit OstrelProApo(system::IUnknown* outer) noexcept;

    // The non-delegating unknown as the IUnknown that callers (and an aggregating object) hold.
    system::IUnknown* nonDelegatingUnknown() noexcept;

    // What view 1 does.
    system::HRESULT NonDelegatingQueryInterface(system::REFIID iid, void** object);
    system::ULONG NonDelegatingAddRef();
    system::ULONG NonDelegatingRelease();

    // Where views 2 to 5 send their IUnknown calls.
    system::IUnknown* outerUnknown() const noexcept { return outerUnknown_; }

    // IAudioProcessingObject
    system::HRESULT OSTREL_STDCALL Reset() override;
    system::HRESULT OSTREL_STDCALL GetLatency(system::HNSTIME* latency) override;
    system::HRESULT OSTREL_STDCALL GetRegistrationProperties(system::APO_REG_PROPERTIES** properties) override;
    system::HRESULT OSTREL_STDCALL Initialize(system::UINT32 byteCount, system::BYTE* data) override;
    system::HRESULT OSTREL_STDCALL IsInputFormatSupported(system::IAudioMediaType* oppositeFormat,
                                                            system::IAudioMediaType* requestedFormat,
                                                            system::IAudioMediaType** supportedFormat) override;
    system::HRESULT OSTREL_STDCALL IsOutputFormatSupported(system::IAudioMediaType* oppositeFormat,
                                                             system::IAudioMediaType* requestedFormat,
                                                             system::IAudioMediaType** supportedFormat) override;
    system::HRESULT OSTREL_STDCALL GetInputChannelCount(system::UINT32* channelCount) override;

    // IAudioProcessingObjectConfiguration
    system::HRESULT OSTREL_STDCALL LockForProcess(system::UINT32 inputCount,
                                                    system::APO_CONNECTION_DESCRIPTOR** inputConnections,
                                                    system::UINT32 outputCount,
                                                    system::APO_CONNECTION_DESCRIPTOR** outputConnections) override;
    system::HRESULT OSTREL_STDCALL UnlockForProcess() override;

    // IAudioProcessingObjectRT
    void OSTREL_STDCALL APOProcess(system::UINT32 inputCount, system::APO_CONNECTION_PROPERTY** inputConnections,
                                   system::UINT32 outputCount,
                                   system::APO_CONNECTION_PROPERTY** outputConnections) override;
    system::UINT32 OSTREL_STDCALL CalcInputFrames(system::UINT32 outputFrameCount) override;
    system::UINT32 OSTREL_STDCALL CalcOutputFrames(system::UINT32 inputFrameCount) override;

    // IAudioSystemEffects2 / 3
    system::HRESULT OSTREL_STDCALL GetEffectsList(system::GUID** effectIds, system::UINT32* count,
                                                    system::HANDLE event) override;
    system::HRESULT OSTREL_STDCALL GetControllableSystemEffectsList(system::AUDIO_SYSTEMEFFECT** effects,
                                                                      system::UINT32* count,
                                                                      system::HANDLE event) override;
    system::HRESULT OSTREL_STDCALL SetAudioSystemEffectState(system::GUID effectId, system::INT32 state) override;

private:
    ~OstrelProApo();

    system::HRESULT negotiateFormat(system::IAudioMediaType* oppositeFormat,
                                      system::IAudioMediaType* requestedFormat,
                                      system::IAudioMediaType** supportedFormat);
    void openBlockIfNeeded() noexcept;
    // Applies the block's configuration when its counter moved (or the effect state changed) since the
    // last one applied. One read attempt, no waiting, no allocation.
    void refreshConfig() noexcept;
    void publishTelemetry() noexcept;

    system::IUnknown* outerUnknown_;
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

inline system::HRESULT INonDelegatingUnknown::QueryInterface(system::REFIID iid, void** object) {
    return static_cast<OstrelProApo*>(this)->NonDelegatingQueryInterface(iid, object);
}
inline system::ULONG INonDelegatingUnknown::AddRef() { return static_cast<OstrelProApo*>(this)->NonDelegatingAddRef(); }
inline system::ULONG INonDelegatingUnknown::Release() {
    return static_cast<OstrelProApo*>(this)->NonDelegatingRelease();
}

template <class Interface>
system::HRESULT ForwardingUnknown<Interface>::QueryInterface(system::REFIID iid, void** object) {
    return static_cast<OstrelProApo*>(this)->outerUnknown()->QueryInterface(iid, object);
}
template <class Interface>
system::ULONG ForwardingUnknown<Interface>::AddRef() {
    return static_cast<OstrelProApo*>(this)->outerUnknown()->AddRef();
}
template <class Interface>
system::ULONG ForwardingUnknown<Interface>::Release() {
    return static_cast<OstrelProApo*>(this)->outerUnknown()->Release();
}

}  // namespace ostrel::apo
