// Audio endpoints and shared-mode render streams: the client side of the machine's audio engine (on
// this platform the audio host `audiodg`). Shaped by what the system's programs need of the
// platform's multimedia device and audio client interfaces:
//
// - endpoints are listed from the registry, where the audio engine registers them (so the list is
//   there while the engine is stopped, as the platform's endpoint builder keeps it);
// - an AudioClient speaks to the running engine: control over its Unix socket in the system root,
//   audio through a shared-memory ring per stream. Every call fails with
//   AUDCLNT_E_SERVICE_NOT_RUNNING when the engine is not running.
//
// Endpoint identifiers have the platform's form "{0.0.0.00000000}.{guid}"; the part after the last
// "." is the name of the endpoint's registry subkey.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/com/apo_interfaces.h"
#include "system/com/com.h"

namespace ostrel::system {

// ---- result codes of the audio client ----

constexpr HRESULT audclntError(std::uint32_t n) noexcept { return hresultFromBits(0x88890000u | n); }
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = audclntError(0x001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = audclntError(0x002);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = audclntError(0x004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = audclntError(0x005);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = audclntError(0x006);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = audclntError(0x007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = audclntError(0x008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = audclntError(0x009);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = audclntError(0x00A);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = audclntError(0x00E);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = audclntError(0x010);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = audclntError(0x016);
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001);
// The platform's "element not found" (ERROR_NOT_FOUND as a result code).
inline constexpr HRESULT E_NOTFOUND = hresultFromBits(0x80070490u);

// ReleaseBuffer flag: the frames are silence, whatever the buffer holds.
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

enum class AudioShareMode : std::uint8_t { Shared, Exclusive };

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;

// ---- where the audio engine registers its endpoints (below HKEY_LOCAL_MACHINE) ----

inline constexpr std::string_view kRenderEndpointsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
// REG_SZ beside the Render key: the registry name (the braced GUID) of the default render endpoint.
inline constexpr std::string_view kAudioEndpointsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
inline constexpr std::string_view kDefaultRenderEndpointValue = "DefaultRenderEndpoint";
inline constexpr std::string_view kDeviceStateValue = "DeviceState";
inline constexpr std::string_view kEndpointPropertiesSubkey = "Properties";
inline constexpr std::string_view kEndpointFxPropertiesSubkey = "FxProperties";
inline constexpr std::string_view kEndpointDescriptionProperty = "{a45c254e-df1c-4efd-8020-67d146a850e0},2";
inline constexpr std::string_view kEndpointAdapterNameProperty = "{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
// Prefix of a render endpoint's device identifier.
inline constexpr std::string_view kRenderDeviceIdPrefix = "{0.0.0.00000000}.";

// The device identifier of an endpoint registered under the subkey name `guid`.
std::string renderDeviceId(std::string_view guid);
// The registry subkey name in a device identifier: the part after the last ".", the whole text
// when there is none.
std::string_view endpointKeyName(std::string_view deviceId);

// The default render endpoint's device identifier; E_NOTFOUND when none is named or the named one
// is not an active render endpoint.
HRESULT getDefaultRenderEndpoint(std::string& deviceId);
// Device identifiers of the active render endpoints, in registry order.
HRESULT enumerateActiveRenderEndpoints(std::vector<std::string>& deviceIds);

// ---- endpoint volume ----

class AudioEndpointVolume {
public:
    // Binds to an active render endpoint and asks the engine for it: E_NOTFOUND for an unknown
    // endpoint, AUDCLNT_E_SERVICE_NOT_RUNNING when the engine is down.
    HRESULT activate(std::string_view deviceId);
    // Master volume as a scalar from 0.0 to 1.0.
    HRESULT getMasterVolumeLevelScalar(float& level);

private:
    std::string guid_;
    bool active_ = false;
};

// ---- shared-mode render stream ----

namespace audio_client_detail {
struct Stream;
}

class AudioRenderClient;

// One render stream. Destroying the client stops and closes its stream.
class AudioClient {
public:
    AudioClient();
    ~AudioClient();
    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;

    // Binds the client to an endpoint (no stream yet). AUDCLNT_E_SERVICE_NOT_RUNNING when the engine
    // is down, E_NOTFOUND when it has no such active endpoint.
    HRESULT activate(std::string_view deviceId);

    // The engine's mix format for the endpoint as WAVEFORMATEXTENSIBLE, allocated with
    // CoTaskMemAlloc (the caller frees it with CoTaskMemFree).
    HRESULT getMixFormat(WAVEFORMATEX** format);

    // Opens the stream. Shared mode only, no stream flags; the format must be the mix format
    // (AUDCLNT_E_UNSUPPORTED_FORMAT otherwise). The buffer holds bufferDuration (100 ns units) of
    // audio, at least two engine periods and at most 2 s. periodicity must be 0 and session null.
    HRESULT initialize(AudioShareMode mode, DWORD streamFlags, HNSTIME bufferDuration, HNSTIME periodicity,
                       const WAVEFORMATEX* format, const GUID* session);

    HRESULT getBufferSize(UINT32& frames);
    // Frames written and not yet consumed by the engine.
    HRESULT getCurrentPadding(UINT32& frames);
    HRESULT start();
    HRESULT stop();
    // The render service of an initialised stream.
    HRESULT getRenderClient(AudioRenderClient& renderClient);

private:
    friend class AudioRenderClient;
    std::shared_ptr<audio_client_detail::Stream> stream_;
};

class AudioRenderClient {
public:
    // A buffer for `frames` frames, at most the buffer size less the padding
    // (AUDCLNT_E_BUFFER_TOO_LARGE otherwise); one at a time (AUDCLNT_E_OUT_OF_ORDER).
    HRESULT getBuffer(UINT32 frames, BYTE** data);
    // Hands `frames` frames (at most those of the last getBuffer) to the engine; with
    // AUDCLNT_BUFFERFLAGS_SILENT they are silence whatever the buffer holds.
    HRESULT releaseBuffer(UINT32 frames, DWORD flags);

private:
    friend class AudioClient;
    std::shared_ptr<audio_client_detail::Stream> stream_;
};

}  // namespace ostrel::system
