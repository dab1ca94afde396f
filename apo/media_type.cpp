#include "apo/media_type.h"

#include "apo/module_state.h"

namespace ostrel::apo {

using namespace system;


OstrelAudioMediaType::OstrelAudioMediaType(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept
    : format_(format), wave_(waveFormatFromUncompressed(format)) {
    liveObjectCount().fetch_add(1);
}

OstrelAudioMediaType::~OstrelAudioMediaType() { liveObjectCount().fetch_sub(1); }

HRESULT OstrelAudioMediaType::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioMediaType) {
        *object = static_cast<IAudioMediaType*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG OstrelAudioMediaType::AddRef() { return static_cast<ULONG>(refCount_.fetch_add(1) + 1); }

ULONG OstrelAudioMediaType::Release() {
    // The remaining count is kept in a local because the members are gone after the delete.
    const std::int32_t left = refCount_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT OstrelAudioMediaType::IsCompressedFormat(BOOL* compressed) {
    if (compressed == nullptr) return E_POINTER;
    *compressed = kFalse;
    return S_OK;
}

HRESULT OstrelAudioMediaType::IsEqual(IAudioMediaType* other, DWORD* flags) {
    if (other == nullptr || flags == nullptr) return E_POINTER;
    *flags = compareUncompressedFormats(format_, other);
    return S_OK;
}

// Points into this object, so it is valid only while the caller holds a reference.
const WAVEFORMATEX* OstrelAudioMediaType::GetAudioFormat() { return &wave_.Format; }

HRESULT OstrelAudioMediaType::GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) {
    if (format == nullptr) return E_POINTER;
    *format = format_;
    return S_OK;
}

}  // namespace ostrel::apo
