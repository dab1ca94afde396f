// OstrelAudioMediaType: the media type object that the processing object proposes during format
// negotiation. Reference counted; frees itself when the last reference goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "system/com/apo_interfaces.h"

namespace ostrel::apo {

class OstrelAudioMediaType final : public system::IAudioMediaType {
public:
    // Holds format and the wave format that describes it; starts with one reference.
    explicit OstrelAudioMediaType(const system::UNCOMPRESSEDAUDIOFORMAT& format) noexcept;

    system::HRESULT OSTREL_STDCALL QueryInterface(system::REFIID iid, void** object) override;
    system::ULONG OSTREL_STDCALL AddRef() override;
    system::ULONG OSTREL_STDCALL Release() override;
    system::HRESULT OSTREL_STDCALL IsCompressedFormat(system::BOOL* compressed) override;
    system::HRESULT OSTREL_STDCALL IsEqual(system::IAudioMediaType* other, system::DWORD* flags) override;
    const system::WAVEFORMATEX* OSTREL_STDCALL GetAudioFormat() override;
    system::HRESULT OSTREL_STDCALL GetUncompressedAudioFormat(system::UNCOMPRESSEDAUDIOFORMAT* format) override;

private:
    ~OstrelAudioMediaType();

    std::atomic<std::int32_t> refCount_{1};
    system::UNCOMPRESSEDAUDIOFORMAT format_;
    system::WAVEFORMATEXTENSIBLE wave_;
};

}  // namespace ostrel::apo
