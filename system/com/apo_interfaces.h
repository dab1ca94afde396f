// The platform's audio processing object interfaces and structures, as the audio engine uses them:
// our own declarations with the documented slot order, identifiers and layouts, so that an object
// built here sits where a host built against the platform expects every slot and field.
//
// Also the host's side of the media type contract: media type objects for the formats a host
// offers (the audio engine creates these for its connections), with the platform's comparison rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/com/com.h"

namespace ostrel::system {

using HNSTIME = std::int64_t;  // 100-nanosecond units

// ---- identifiers ----

inline constexpr IID IID_IAudioProcessingObject = guidFromText("{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}");
inline constexpr IID IID_IAudioProcessingObjectConfiguration =
    guidFromText("{0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8}");
inline constexpr IID IID_IAudioProcessingObjectRT = guidFromText("{9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C}");
inline constexpr IID IID_IAudioSystemEffects = guidFromText("{5FA00F27-ADD6-499A-8A9D-6B98521FA75B}");
inline constexpr IID IID_IAudioSystemEffects2 = guidFromText("{BAFE99D2-7436-44CE-9E0E-4D89AFBFFF56}");
inline constexpr IID IID_IAudioSystemEffects3 = guidFromText("{C58B31CD-FC6A-4255-BC1F-AD29BB0A4A17}");
inline constexpr IID IID_IAudioMediaType = guidFromText("{4E997F73-B71F-4798-873B-ED7DFCF15B4D}");

inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = guidFromText("{00000001-0000-0010-8000-00AA00389B71}");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = guidFromText("{00000003-0000-0010-8000-00AA00389B71}");

// ---- result codes of the audio engine ----

inline constexpr HRESULT APOERR_ALREADY_INITIALIZED = hresultFromBits(0x887D0001u);
inline constexpr HRESULT APOERR_NOT_INITIALIZED = hresultFromBits(0x887D0002u);
inline constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = hresultFromBits(0x887D0003u);
inline constexpr HRESULT APOERR_INVALID_APO_CLSID = hresultFromBits(0x887D0004u);
inline constexpr HRESULT APOERR_BUFFERS_OVERLAP = hresultFromBits(0x887D0005u);
inline constexpr HRESULT APOERR_ALREADY_UNLOCKED = hresultFromBits(0x887D0006u);
inline constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = hresultFromBits(0x887D0007u);
inline constexpr HRESULT APOERR_INVALID_OUTPUT_MAXFRAMECOUNT = hresultFromBits(0x887D0008u);
inline constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = hresultFromBits(0x887D0009u);
inline constexpr HRESULT APOERR_APO_LOCKED = hresultFromBits(0x887D000Au);

// ---- wave formats (packed, as the platform declares them) ----

inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes of format data after this structure
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

// ---- audio processing object structures ----

struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;
    UINT32 dwSamplesPerFrame;
    UINT32 dwBytesPerSampleContainer;
    UINT32 dwValidBitsPerSample;
    float fFramesPerSecond;
    UINT32 dwChannelMask;
};
static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36);
static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, fFramesPerSecond) == 28);
static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, dwChannelMask) == 32);

// Result flags of IAudioMediaType::IsEqual.
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

struct IAudioMediaType : IUnknown {
    virtual HRESULT OSTREL_STDCALL IsCompressedFormat(BOOL* compressed) = 0;
    virtual HRESULT OSTREL_STDCALL IsEqual(IAudioMediaType* other, DWORD* flags) = 0;
    virtual const WAVEFORMATEX* OSTREL_STDCALL GetAudioFormat() = 0;
    virtual HRESULT OSTREL_STDCALL GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) = 0;
};

// APO_CONNECTION_BUFFER_TYPE
inline constexpr INT32 APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0;
inline constexpr INT32 APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1;
inline constexpr INT32 APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2;

struct APO_CONNECTION_DESCRIPTOR {
    INT32 Type;
    UINT_PTR pBuffer;
    UINT32 u32MaxFrameCount;
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
};

// APO_BUFFER_FLAGS
inline constexpr INT32 BUFFER_INVALID = 0;
inline constexpr INT32 BUFFER_VALID = 1;
inline constexpr INT32 BUFFER_SILENT = 2;

struct APO_CONNECTION_PROPERTY {
    UINT_PTR pBuffer;
    UINT32 u32ValidFrameCount;
    INT32 u32BufferFlags;
    UINT32 u32Signature;
};

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(APO_CONNECTION_DESCRIPTOR) == 40);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pBuffer) == 8);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32MaxFrameCount) == 16);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pFormat) == 24);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32Signature) == 32);
static_assert(sizeof(APO_CONNECTION_PROPERTY) == 24);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32ValidFrameCount) == 8);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32BufferFlags) == 12);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32Signature) == 16);
#endif

// APO_FLAG
inline constexpr INT32 APO_FLAG_NONE = 0x0;
inline constexpr INT32 APO_FLAG_INPLACE = 0x1;
inline constexpr INT32 APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x2;
inline constexpr INT32 APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x4;
inline constexpr INT32 APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x8;
inline constexpr INT32 APO_FLAG_MIXER = 0x10;
inline constexpr INT32 APO_FLAG_DEFAULT = 0xF;

// Registration properties; iidAPOInterfaceList holds u32NumAPOInterfaces entries (the structure has
// room for one, more are allocated behind it).
struct APO_REG_PROPERTIES {
    CLSID clsid;
    INT32 Flags;
    WCHAR szFriendlyName[256];
    WCHAR szCopyrightInfo[256];
    UINT32 u32MajorVersion;
    UINT32 u32MinorVersion;
    UINT32 u32MinInputConnections;
    UINT32 u32MaxInputConnections;
    UINT32 u32MinOutputConnections;
    UINT32 u32MaxOutputConnections;
    UINT32 u32MaxInstances;
    UINT32 u32NumAPOInterfaces;
    IID iidAPOInterfaceList[1];
};
static_assert(sizeof(APO_REG_PROPERTIES) == 1092);
static_assert(offsetof(APO_REG_PROPERTIES, szFriendlyName) == 20);
static_assert(offsetof(APO_REG_PROPERTIES, szCopyrightInfo) == 532);
static_assert(offsetof(APO_REG_PROPERTIES, u32MajorVersion) == 1044);
static_assert(offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) == 1076);

// The base of the initialisation data passed to IAudioProcessingObject::Initialize.
struct APOInitBaseStruct {
    UINT32 cbSize;
    CLSID clsid;
};
static_assert(sizeof(APOInitBaseStruct) == 20);

// AUDIO_SYSTEMEFFECT_STATE
inline constexpr INT32 AUDIO_SYSTEMEFFECT_STATE_OFF = 0;
inline constexpr INT32 AUDIO_SYSTEMEFFECT_STATE_ON = 1;

struct AUDIO_SYSTEMEFFECT {
    GUID id;
    BOOL canSetState;
    INT32 state;
};
static_assert(sizeof(AUDIO_SYSTEMEFFECT) == 24);

// ---- interfaces, slots in the documented order ----

struct IAudioProcessingObject : IUnknown {
    virtual HRESULT OSTREL_STDCALL Reset() = 0;
    virtual HRESULT OSTREL_STDCALL GetLatency(HNSTIME* latency) = 0;
    virtual HRESULT OSTREL_STDCALL GetRegistrationProperties(APO_REG_PROPERTIES** properties) = 0;
    virtual HRESULT OSTREL_STDCALL Initialize(UINT32 byteCount, BYTE* data) = 0;
    virtual HRESULT OSTREL_STDCALL IsInputFormatSupported(IAudioMediaType* oppositeFormat,
                                                          IAudioMediaType* requestedFormat,
                                                          IAudioMediaType** supportedFormat) = 0;
    virtual HRESULT OSTREL_STDCALL IsOutputFormatSupported(IAudioMediaType* oppositeFormat,
                                                           IAudioMediaType* requestedFormat,
                                                           IAudioMediaType** supportedFormat) = 0;
    virtual HRESULT OSTREL_STDCALL GetInputChannelCount(UINT32* channelCount) = 0;
};

struct IAudioProcessingObjectConfiguration : IUnknown {
    virtual HRESULT OSTREL_STDCALL LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputConnections,
                                                  UINT32 outputCount,
                                                  APO_CONNECTION_DESCRIPTOR** outputConnections) = 0;
    virtual HRESULT OSTREL_STDCALL UnlockForProcess() = 0;
};

struct IAudioProcessingObjectRT : IUnknown {
    virtual void OSTREL_STDCALL APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputConnections,
                                           UINT32 outputCount, APO_CONNECTION_PROPERTY** outputConnections) = 0;
    virtual UINT32 OSTREL_STDCALL CalcInputFrames(UINT32 outputFrameCount) = 0;
    virtual UINT32 OSTREL_STDCALL CalcOutputFrames(UINT32 inputFrameCount) = 0;
};

struct IAudioSystemEffects : IUnknown {};

struct IAudioSystemEffects2 : IAudioSystemEffects {
    virtual HRESULT OSTREL_STDCALL GetEffectsList(GUID** effectIds, UINT32* count, HANDLE event) = 0;
};

struct IAudioSystemEffects3 : IAudioSystemEffects2 {
    virtual HRESULT OSTREL_STDCALL GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, UINT32* count,
                                                                    HANDLE event) = 0;
    // The GUID travels by value, following the platform's calling convention.
    virtual HRESULT OSTREL_STDCALL SetAudioSystemEffectState(GUID effectId, INT32 state) = 0;
};

// ---- media type helpers ----

// The wave format that describes an uncompressed format: WAVE_FORMAT_EXTENSIBLE, the rate rounded to
// the nearest integer (halves away from zero; non-finite or negative rates give 0), block align =
// channels x container bytes, average bytes per second = block align x rate, extra size 22.
WAVEFORMATEXTENSIBLE waveFormatFromUncompressed(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;

// IAudioMediaType::IsEqual for a media type that holds `mine`: 0 when other is compressed or cannot be
// read; EQUAL_FORMAT_TYPES when the subtypes match; EQUAL_FORMAT_DATA when channels, container bytes,
// valid bits, channel mask and the float rates match.
DWORD compareUncompressedFormats(const UNCOMPRESSEDAUDIOFORMAT& mine, IAudioMediaType* other) noexcept;

// The host's media types (what the audio engine creates for its connections), each with one reference.
// From a wave format: PCM, IEEE float and extensible formats with a PCM or float sub format are
// uncompressed; every other tag is compressed, and GetUncompressedAudioFormat fails for it with
// APOERR_FORMAT_NOT_SUPPORTED. formatBytes is the size of the structure that `format` points at.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, UINT32 formatBytes, IAudioMediaType** mediaType) noexcept;
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** mediaType) noexcept;

}  // namespace ostrel::system
