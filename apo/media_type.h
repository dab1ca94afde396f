// OstrelAudioMediaType: the media type object that the processing object proposes during format
// negotiation. Reference counted; frees itself when the last reference goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/apo_interfaces.h"

namespace ostrel::apo {

class OstrelAudioMediaType final : public platform::IAudioMediaType {
public:
    // Holds format and the wave format that describes it; starts with one reference.
    explicit OstrelAudioMediaType(const platform::UNCOMPRESSEDAUDIOFORMAT& format) noexcept;

    platform::HRESULT OSTREL_STDCALL QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG OSTREL_STDCALL AddRef() override;
    platform::ULONG OSTREL_STDCALL Release() override;
    platform::HRESULT OSTREL_STDCALL IsCompressedFormat(platform::BOOL* compressed) override;
    platform::HRESULT OSTREL_STDCALL IsEqual(platform::IAudioMediaType* other, platform::DWORD* flags) override;
    const platform::WAVEFORMATEX* OSTREL_STDCALL GetAudioFormat() override;
    platform::HRESULT OSTREL_STDCALL GetUncompressedAudioFormat(platform::UNCOMPRESSEDAUDIOFORMAT* format) override;

private:
    ~OstrelAudioMediaType();

    std::atomic<std::int32_t> refCount_{1};
    platform::UNCOMPRESSEDAUDIOFORMAT format_;
    platform::WAVEFORMATEXTENSIBLE wave_;
};

}  // namespace ostrel::apo
