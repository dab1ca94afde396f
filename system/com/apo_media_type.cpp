// The host's media type objects and the media type helpers of apo_interfaces.h.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "system/com/apo_interfaces.h"

namespace ostrel::system {

// Builds the extensible wave format for a description: 2 samples per frame in 4-byte containers at
// 48000 frames per second give nBlockAlign 8, wBitsPerSample 32 and nAvgBytesPerSec 384000. A rate
// that is NaN, infinite, zero or negative leaves samplesPerSec at 0.
WAVEFORMATEXTENSIBLE waveFormatFromUncompressed(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    WAVEFORMATEXTENSIBLE w{};
    const double rate = static_cast<double>(format.fFramesPerSecond);
    DWORD samplesPerSec = 0;
    if (std::isfinite(rate) && rate > 0.0) {
        const double rounded = std::round(rate);  // halves away from zero
        // The clamp comes before the cast because converting a double beyond DWORD's range is
        // undefined behaviour.
        samplesPerSec = rounded >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(rounded);
    }
    const std::uint64_t blockAlign =
        static_cast<std::uint64_t>(format.dwSamplesPerFrame) * format.dwBytesPerSampleContainer;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = static_cast<WORD>(format.dwSamplesPerFrame);
    w.Format.nSamplesPerSec = samplesPerSec;
    w.Format.nBlockAlign = static_cast<WORD>(blockAlign);
    // Uses the 16-bit block alignment as stored, so the byte rate agrees with nBlockAlign; the
    // product is formed in 64 bits before its low 32 bits are kept.
    w.Format.nAvgBytesPerSec = static_cast<DWORD>(static_cast<WORD>(blockAlign) * std::uint64_t{samplesPerSec});
    w.Format.wBitsPerSample = static_cast<WORD>(format.dwBytesPerSampleContainer * 8u);
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = static_cast<WORD>(format.dwValidBitsPerSample);
    w.dwChannelMask = format.dwChannelMask;
    w.SubFormat = format.guidFormatType;
    return w;
}

// Each flag is decided on its own: PCM at 44100 against PCM at 48000 sets the format type flag but
// not the data flag. A null, compressed or failing other yields 0, the same as no match.
DWORD compareUncompressedFormats(const UNCOMPRESSEDAUDIOFORMAT& mine, IAudioMediaType* other) noexcept {
    if (other == nullptr) return 0;
    BOOL compressed = kTrue;
    if (failed(other->IsCompressedFormat(&compressed)) || compressed) return 0;
    UNCOMPRESSEDAUDIOFORMAT theirs{};
    if (failed(other->GetUncompressedAudioFormat(&theirs))) return 0;
    DWORD flags = 0;
    if (mine.guidFormatType == theirs.guidFormatType) flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
    // The rate is compared exactly, without tolerance, so 44100 and 44100.5 differ and a NaN rate
    // matches nothing, itself included.
    if (mine.dwSamplesPerFrame == theirs.dwSamplesPerFrame &&
        mine.dwBytesPerSampleContainer == theirs.dwBytesPerSampleContainer &&
        mine.dwValidBitsPerSample == theirs.dwValidBitsPerSample && mine.dwChannelMask == theirs.dwChannelMask &&
        mine.fFramesPerSecond == theirs.fFramesPerSecond) {
        flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
    }
    return flags;
}

namespace {

// A media type as the host creates it: a copy of the wave format it was made from (up to the
// extensible size) and, for an uncompressed one, its uncompressed description.
class HostAudioMediaType final : public IAudioMediaType {
public:
    HostAudioMediaType(const WAVEFORMATEXTENSIBLE& wave, bool compressed, const UNCOMPRESSEDAUDIOFORMAT& format)
        : wave_(wave), compressed_(compressed), format_(format) {}

    HRESULT OSTREL_STDCALL QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // Both identifiers yield the same pointer, which callers rely on when they compare
        // IUnknown pointers to tell objects apart.
        if (iid == IID_IUnknown || iid == IID_IAudioMediaType) {
            *object = static_cast<IAudioMediaType*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG OSTREL_STDCALL AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG OSTREL_STDCALL Release() override {
        // The count is kept in a local because refs_ no longer exists once delete this has run.
        const std::int32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT OSTREL_STDCALL IsCompressedFormat(BOOL* compressed) override {
        if (compressed == nullptr) return E_POINTER;
        *compressed = compressed_ ? kTrue : kFalse;
        return S_OK;
    }
    // S_OK only means that the comparison ran; the outcome is in flags. A compressed type reports
    // 0 even against itself.
    HRESULT OSTREL_STDCALL IsEqual(IAudioMediaType* other, DWORD* flags) override {
        if (other == nullptr || flags == nullptr) return E_POINTER;
        *flags = compressed_ ? 0 : compareUncompressedFormats(format_, other);
        return S_OK;
    }
    // Points into this object, so it is valid only while the caller holds a reference.
    const WAVEFORMATEX* OSTREL_STDCALL GetAudioFormat() override { return &wave_.Format; }
    HRESULT OSTREL_STDCALL GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override {
        if (format == nullptr) return E_POINTER;
        if (compressed_) return APOERR_FORMAT_NOT_SUPPORTED;
        *format = format_;
        return S_OK;
    }

private:
    // Starts at 1: that reference belongs to whoever receives the pointer from publish.
    std::atomic<std::int32_t> refs_{1};
    WAVEFORMATEXTENSIBLE wave_;
    bool compressed_;
    UNCOMPRESSEDAUDIOFORMAT format_;
};

HRESULT publish(IAudioMediaType* created, IAudioMediaType** mediaType) noexcept {
    if (created == nullptr) return E_OUTOFMEMORY;
    *mediaType = created;
    return S_OK;
}

}  // namespace

HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 formatBytes, IAudioMediaType** mediaType) noexcept {
    if (mediaType == nullptr) return E_POINTER;
    *mediaType = nullptr;
    if (format == nullptr) return E_POINTER;
    if (formatBytes < sizeof(WAVEFORMATEX)) return E_INVALIDARG;

    WAVEFORMATEXTENSIBLE wave{};
    // The buffer must hold the whole extensible structure, by cbSize and by formatBytes, before
    // its tail is read. An extensible tag that fails either test is kept as a compressed type.
    const bool extensible = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22 &&
                            formatBytes >= sizeof(WAVEFORMATEXTENSIBLE);
    std::memcpy(&wave, format, extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    // The tail was not copied, so cbSize must not announce extra bytes after the header.
    if (!extensible) wave.Format.cbSize = 0;

    UNCOMPRESSEDAUDIOFORMAT u{};
    bool compressed = true;
    const WORD channels = format->nChannels;
    if (format->wFormatTag == WAVE_FORMAT_PCM || format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        compressed = false;
        u.guidFormatType =
            format->wFormatTag == WAVE_FORMAT_PCM ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        u.dwValidBitsPerSample = format->wBitsPerSample;
        u.dwChannelMask = 0;
    } else if (extensible && (wave.SubFormat == KSDATAFORMAT_SUBTYPE_PCM ||
                              wave.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        compressed = false;
        u.guidFormatType = wave.SubFormat;
        u.dwValidBitsPerSample = wave.Samples.wValidBitsPerSample;
        u.dwChannelMask = wave.dwChannelMask;
    }
    if (!compressed) {
        // The container size comes from the block alignment, not the valid bits: 2 channels with
        // nBlockAlign 8 give 4 bytes even when 24 bits are valid. Zero channels fall back to
        // wBitsPerSample / 8, which avoids dividing by zero.
        u.dwSamplesPerFrame = channels;
        u.dwBytesPerSampleContainer =
            channels != 0 ? static_cast<UINT32>(format->nBlockAlign / channels) : format->wBitsPerSample / 8u;
        u.fFramesPerSecond = static_cast<float>(format->nSamplesPerSec);
    }
    return publish(new (std::nothrow) HostAudioMediaType(wave, compressed, u), mediaType);
}

// Keeps the description as given beside the derived wave format, so a rate of 44100.5 is returned
// and compared unrounded while GetAudioFormat shows 44101.
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** mediaType) noexcept {
    if (mediaType == nullptr) return E_POINTER;
    *mediaType = nullptr;
    if (format == nullptr) return E_POINTER;
    return publish(new (std::nothrow) HostAudioMediaType(waveFormatFromUncompressed(*format), false, *format),
                   mediaType);
}

}  // namespace ostrel::system
