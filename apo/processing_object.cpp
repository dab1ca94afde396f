#include "apo/processing_object.h"

#include <cmath>
#include <cstring>
#include <new>

#include "apo/apo.h"
#include "apo/media_type.h"
#include "apo/module_state.h"
#include "apo/trace_log.h"
#include "config/config.h"
#include "engine/sample_rate.h"
#include "os/fp_mode.h"

namespace ostrel::apo {

using namespace os;
using namespace system;

namespace {

constexpr std::uint32_t kMinChannels = 1;
constexpr std::uint32_t kMaxChannels = 4096;
constexpr double kMinRate = kSampleRateFloor;  // the lowest rate the engine designs for
constexpr double kMaxRate = 384000.0;
constexpr double kFallbackRate = 48000.0;
constexpr std::uint32_t kFallbackChannels = 2;
constexpr UINT32 kInitBaseBytes = sizeof(APOInitBaseStruct);

// False for NaN as well as for rates outside the range.
bool rateInRange(double rate) noexcept { return rate >= kMinRate && rate <= kMaxRate; }

bool channelsInRange(std::uint32_t channels) noexcept {
    return channels >= kMinChannels && channels <= kMaxChannels;
}

// The one stream the object processes: 32-bit float samples in 4-byte containers.
bool isSupportedStream(const UNCOMPRESSEDAUDIOFORMAT& f) noexcept {
    // Both sizes must match: 24 valid bits in a 4-byte container are refused although the
    // container fits.
    return f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4 &&
           f.dwValidBitsPerSample == 32 && channelsInRange(f.dwSamplesPerFrame) &&
           rateInRange(static_cast<double>(f.fFramesPerSecond));
}

// Reads an uncompressed description; false for a compressed format or a failed query.
bool readUncompressed(IAudioMediaType* type, UNCOMPRESSEDAUDIOFORMAT& out) noexcept {
    // Starts as compressed, so a type that reports success without writing an answer is refused.
    BOOL compressed = kTrue;
    if (failed(type->IsCompressedFormat(&compressed)) || compressed) return false;
    out = UNCOMPRESSEDAUDIOFORMAT{};
    return succeeded(type->GetUncompressedAudioFormat(&out));
}

// Cuts the text to N - 1 characters and always terminates it: with N = 4, "abcdef" becomes "abc"
// and a zero. The step through unsigned char keeps bytes above 127 from being sign-extended.
template <std::size_t N>
void copyAscii(WCHAR (&dest)[N], const char* text) noexcept {
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < N; ++i) dest[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    dest[i] = 0;
}

}  // namespace

// Each mask listed has one bit per channel: 0x63F has 2 + 2 + 4 = 8 bits set. Other counts get 0,
// which names no speaker positions.
DWORD defaultChannelMask(std::uint32_t channels) noexcept {
    switch (channels) {
        case 1: return 0x4;
        case 2: return 0x3;
        case 4: return 0x33;
        case 6: return 0x3F;
        case 8: return 0x63F;
        default: return 0;
    }
}

// The outer object is stored without taking a reference; since it owns this one, a reference back
// would keep both alive forever. The engine gets a rate and a preset here, so it is configured
// even if no shared block is found.
OstrelProApo::OstrelProApo(IUnknown* outer) noexcept
    : outerUnknown_(outer != nullptr ? outer : nonDelegatingUnknown()) {
    liveObjectCount().fetch_add(1);
    engine_.prepare(kFallbackRate);
    engine_.applyConfig(firstPresetConfig());
    openBlockIfNeeded();
}

OstrelProApo::~OstrelProApo() {
    // The watcher's thread uses sharedState_, so it has to end before the block is closed.
    blockWatcher_.stop();
    closeSharedState(sharedState_);
    liveObjectCount().fetch_sub(1);
}

// Going through this one base settles which IUnknown is meant, as the object inherits several
// interfaces.
IUnknown* OstrelProApo::nonDelegatingUnknown() noexcept { return static_cast<INonDelegatingUnknown*>(this); }

// ---- identity ----

HRESULT OstrelProApo::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // COM compares objects by their IUnknown pointer, so this answer must be the same every time.
    // It is counted on the object's own count, even inside an aggregate.
    if (iid == IID_IUnknown) {
        *object = nonDelegatingUnknown();
        NonDelegatingAddRef();
        return S_OK;
    }
    void* view = nullptr;
    if (iid == IID_IAudioProcessingObject) {
        view = static_cast<IAudioProcessingObject*>(this);
    } else if (iid == IID_IAudioProcessingObjectConfiguration) {
        view = static_cast<IAudioProcessingObjectConfiguration*>(this);
    } else if (iid == IID_IAudioProcessingObjectRT) {
        view = static_cast<IAudioProcessingObjectRT*>(this);
    } else if (iid == IID_IAudioSystemEffects || iid == IID_IAudioSystemEffects2 || iid == IID_IAudioSystemEffects3) {
        // The later interfaces extend the earlier ones, so one pointer serves all three.
        view = static_cast<IAudioSystemEffects3*>(this);
    }
    if (view == nullptr) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The caller will release this interface through the outer unknown, so the reference must be
    // taken there. Without an outer object, outerUnknown_ is the object's own unknown and the
    // count is its own.
    outerUnknown_->AddRef();
    *object = view;
    return S_OK;
}

ULONG OstrelProApo::NonDelegatingAddRef() { return static_cast<ULONG>(refCount_.fetch_add(1) + 1); }

ULONG OstrelProApo::NonDelegatingRelease() {
    const std::int32_t left = refCount_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}


// ---- IAudioProcessingObject ----

HRESULT OstrelProApo::Reset() {
    // While locked, APOProcess may be using the filter states that a reset would clear.
    if (locked_) return APOERR_APO_LOCKED;
    engine_.reset();
    return S_OK;
}

HRESULT OstrelProApo::GetLatency(HNSTIME* latency) {
    if (latency == nullptr) return E_POINTER;
    *latency = 0;
    return S_OK;
}

HRESULT OstrelProApo::GetRegistrationProperties(APO_REG_PROPERTIES** properties) {
    if (properties == nullptr) return E_POINTER;
    *properties = nullptr;
    // The caller owns this block and frees it with CoTaskMemFree, hence the COM allocator instead
    // of new.
    auto* p = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(sizeof(APO_REG_PROPERTIES)));
    if (p == nullptr) return E_OUTOFMEMORY;
    std::memset(p, 0, sizeof *p);
    p->clsid = kOstrelProApoClsid;
    p->Flags = APO_FLAG_DEFAULT;
    copyAscii(p->szFriendlyName, kApoFriendlyName);
    copyAscii(p->szCopyrightInfo, kApoCopyright);
    p->u32MajorVersion = kApoMajorVersion;
    p->u32MinorVersion = kApoMinorVersion;
    // The connection limits, instance limit and interface count repeat the engine entry that
    // registration writes; change both together.
    p->u32MinInputConnections = 1;
    p->u32MaxInputConnections = 1;
    p->u32MinOutputConnections = 1;
    p->u32MaxOutputConnections = 1;
    p->u32MaxInstances = 0xFFFFFFFFu;
    p->u32NumAPOInterfaces = 1;
    p->iidAPOInterfaceList[0] = IID_IAudioProcessingObject;
    *properties = p;
    return S_OK;
}

// Succeeds once. A rejected call leaves initialized_ false, so the caller can try again. Data
// shorter than the base structure, including none at all, is accepted without being read.
HRESULT OstrelProApo::Initialize(UINT32 byteCount, BYTE* data) {
    if (initialized_) return APOERR_ALREADY_INITIALIZED;
    if (byteCount != 0 && data == nullptr) return E_POINTER;
    if (byteCount >= kInitBaseBytes) {
        UINT32 declaredSize = 0;
        // Copied bytewise because the caller's buffer need not be aligned for a UINT32.
        std::memcpy(&declaredSize, data, sizeof declaredSize);
        if (declaredSize < kInitBaseBytes) {
            // The trace line has no fields for sizes: ch shows the byte count and sr the declared
            // size.
            traceEvent("Initialize_INVALID_ARG", E_INVALIDARG, byteCount, static_cast<double>(declaredSize));
            return E_INVALIDARG;
        }
    }
    initialized_ = true;
    openBlockIfNeeded();
    return S_OK;
}

HRESULT OstrelProApo::IsInputFormatSupported(IAudioMediaType* oppositeFormat, IAudioMediaType* requestedFormat,
                                             IAudioMediaType** supportedFormat) {
    const HRESULT hr = negotiateFormat(oppositeFormat, requestedFormat, supportedFormat);
    if (failed(hr)) traceEvent("IsInputFormatSupported_ERR", hr, 0, 0);
    return hr;
}

HRESULT OstrelProApo::IsOutputFormatSupported(IAudioMediaType* oppositeFormat, IAudioMediaType* requestedFormat,
                                              IAudioMediaType** supportedFormat) {
    const HRESULT hr = negotiateFormat(oppositeFormat, requestedFormat, supportedFormat);
    if (failed(hr)) traceEvent("IsOutputFormatSupported_ERR", hr, 0, 0);
    return hr;
}

HRESULT OstrelProApo::GetInputChannelCount(UINT32* channelCount) {
    if (channelCount == nullptr) return E_POINTER;
    *channelCount = channelCount_;
    return S_OK;
}

// Answers S_OK with the caller's own type when it can be used as it is, or S_FALSE with a new
// proposal. A request for 16-bit stereo at 44100 with mask 0 and no opposite format gives 32-bit
// float, 2 channels, 44100 and mask 0x3. Both directions share this method because the object
// converts neither rate nor channel count.
HRESULT OstrelProApo::negotiateFormat(IAudioMediaType* oppositeFormat, IAudioMediaType* requestedFormat,
                                      IAudioMediaType** supportedFormat) {
    if (requestedFormat == nullptr || supportedFormat == nullptr) return E_POINTER;
    *supportedFormat = nullptr;

    UNCOMPRESSEDAUDIOFORMAT req{};
    if (!readUncompressed(requestedFormat, req)) return APOERR_FORMAT_NOT_SUPPORTED;

    std::uint32_t channels = req.dwSamplesPerFrame;
    double rate = static_cast<double>(req.fFramesPerSecond);
    DWORD mask = req.dwChannelMask;
    bool haveOpposite = false;

    if (oppositeFormat != nullptr) {
        UNCOMPRESSEDAUDIOFORMAT opp{};
        // An opposite format outside the ranges is refused instead of replaced by a fallback,
        // since a proposal that differs from it could not be connected without conversion.
        if (!readUncompressed(oppositeFormat, opp) || !channelsInRange(opp.dwSamplesPerFrame) ||
            !rateInRange(static_cast<double>(opp.fFramesPerSecond))) {
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
        channels = opp.dwSamplesPerFrame;
        rate = static_cast<double>(opp.fFramesPerSecond);
        mask = opp.dwChannelMask != 0 ? opp.dwChannelMask : defaultChannelMask(channels);
        haveOpposite = true;
    }

    // Any rate that is not a number in range (NaN included) falls back, so the proposal's rate is
    // always a finite value that rounds to an integer.
    if (!rateInRange(rate)) rate = kFallbackRate;
    if (!channelsInRange(channels)) channels = kFallbackChannels;
    if (mask == 0) mask = defaultChannelMask(channels);

    // Rates are floats, so less than half a hertz of difference counts as equal: 44100.25 matches
    // 44100, 44101 does not.
    const bool matchesOpposite =
        !haveOpposite || (req.dwSamplesPerFrame == channels &&
                          std::fabs(static_cast<double>(req.fFramesPerSecond) - rate) < 0.5);
    if (isSupportedStream(req) && matchesOpposite) {
        // The caller releases whatever it receives in supportedFormat, so its own type needs an
        // extra reference.
        requestedFormat->AddRef();
        *supportedFormat = requestedFormat;
        return S_OK;
    }

    UNCOMPRESSEDAUDIOFORMAT proposal{};
    proposal.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    proposal.dwSamplesPerFrame = channels;
    proposal.dwBytesPerSampleContainer = 4;
    proposal.dwValidBitsPerSample = 32;
    proposal.fFramesPerSecond = static_cast<float>(rate);
    proposal.dwChannelMask = mask;
    // The reference the type is born with passes to the caller, so there is no AddRef here.
    auto* type = new (std::nothrow) OstrelAudioMediaType(proposal);
    if (type == nullptr) return E_OUTOFMEMORY;
    *supportedFormat = type;
    return S_FALSE;
}

// ---- IAudioProcessingObjectConfiguration ----

HRESULT OstrelProApo::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputConnections,
                                     UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputConnections) {
    // Every check comes before the first change of state, so a refused lock leaves the channel
    // count, rate and engine as they were.
    if (locked_) return APOERR_APO_LOCKED;
    if (inputCount != 1 || outputCount != 1 || inputConnections == nullptr || outputConnections == nullptr ||
        inputConnections[0] == nullptr || outputConnections[0] == nullptr) {
        traceEvent("LockForProcess_ERR_CONN", APOERR_NUM_CONNECTIONS_INVALID, 0, 0);
        return APOERR_NUM_CONNECTIONS_INVALID;
    }
    const APO_CONNECTION_DESCRIPTOR& input = *inputConnections[0];
    const APO_CONNECTION_DESCRIPTOR& output = *outputConnections[0];
    if (input.pFormat == nullptr) {
        traceEvent("LockForProcess_ERR_NOFMT", APOERR_INVALID_CONNECTION_FORMAT, 0, 0);
        return APOERR_INVALID_CONNECTION_FORMAT;
    }
    UNCOMPRESSEDAUDIOFORMAT format{};
    if (failed(input.pFormat->GetUncompressedAudioFormat(&format)) || !isSupportedStream(format)) {
        traceEvent("LockForProcess_ERR_FMT", APOERR_FORMAT_NOT_SUPPORTED, format.dwSamplesPerFrame,
                   static_cast<double>(format.fFramesPerSecond));
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    // Frames pass one to one, so the output must hold the largest input buffer: 480 frames in and
    // room for 441 out is refused.
    if (output.u32MaxFrameCount < input.u32MaxFrameCount) {
        traceEvent("LockForProcess_ERR_MAXFRAME", APOERR_INVALID_OUTPUT_MAXFRAMECOUNT, 0, 0);
        return APOERR_INVALID_OUTPUT_MAXFRAMECOUNT;
    }

    channelCount_ = format.dwSamplesPerFrame;
    sampleRate_ = static_cast<double>(format.fFramesPerSecond);
    engine_.prepare(sampleRate_);
    // Forgetting the applied sequence makes refreshConfig read the record again for the newly
    // prepared engine, even if the block has not changed since the last lock.
    lastConfigSeq_ = 0;
    openBlockIfNeeded();
    {
        // Applies the configuration before the first buffer, in the same floating-point mode that
        // APOProcess uses.
        ScopedFlushDenormals flushDenormals;
        refreshConfig();
    }
    locked_ = true;
    // Started last: from here on only the watcher may remap the block, so opening and the first
    // read must be over. A failed start is ignored, and the block is then used unwatched.
    blockWatcher_.start(sharedState_);
    traceEvent("LockForProcess_OK", S_OK, channelCount_, sampleRate_);
    return S_OK;
}

HRESULT OstrelProApo::UnlockForProcess() {
    if (!locked_) return APOERR_ALREADY_UNLOCKED;
    locked_ = false;
    // Waits for a look in progress, so this call can block briefly.
    blockWatcher_.stop();
    return S_OK;
}

// ---- IAudioProcessingObjectRT ----

void OstrelProApo::APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputConnections, UINT32 outputCount,
                              APO_CONNECTION_PROPERTY** outputConnections) {
    if (!locked_ || inputCount == 0 || outputCount == 0 || inputConnections == nullptr ||
        outputConnections == nullptr || inputConnections[0] == nullptr || outputConnections[0] == nullptr) {
        return;
    }
    APO_CONNECTION_PROPERTY& input = *inputConnections[0];
    APO_CONNECTION_PROPERTY& output = *outputConnections[0];
    const UINT32 frames = input.u32ValidFrameCount;
    // Count and flags are passed on before the early return, so a silent buffer stays marked
    // silent downstream. Its samples are not touched and the engine does not run.
    output.u32ValidFrameCount = frames;
    output.u32BufferFlags = input.u32BufferFlags;
    if (input.u32BufferFlags == BUFFER_SILENT || frames == 0) return;

    // Filter states decaying towards silence must not fall into the slow subnormal range.
    ScopedFlushDenormals flushDenormals;
    refreshConfig();

    auto* samples = reinterpret_cast<float*>(output.pBuffer);
    if (samples == nullptr) return;
    // Equal addresses mean the host processes in place and no copy is needed. Otherwise the input
    // is moved first, as the engine works on the output buffer; 480 stereo frames are 480 * 2 * 4
    // = 3840 bytes. memmove also allows overlapping buffers.
    if (input.pBuffer != output.pBuffer && input.pBuffer != 0) {
        std::memmove(samples, reinterpret_cast<const void*>(input.pBuffer),
                     static_cast<std::size_t>(frames) * channelCount_ * sizeof(float));
    }
    // With the effect off, the samples copied above leave unchanged.
    if (!effectEnabled_.load(std::memory_order_acquire)) return;

    engine_.process(samples, frames, channelCount_);
    publishTelemetry();
}

UINT32 OstrelProApo::CalcInputFrames(UINT32 outputFrameCount) { return outputFrameCount; }
UINT32 OstrelProApo::CalcOutputFrames(UINT32 inputFrameCount) { return inputFrameCount; }

// ---- system effects ----

HRESULT OstrelProApo::GetEffectsList(GUID** effectIds, UINT32* count, HANDLE /*event*/) {
    if (effectIds == nullptr || count == nullptr) return E_POINTER;
    *effectIds = nullptr;
    *count = 0;
    // Switched off, the effect is not listed: the caller gets success with a null list and a count
    // of 0.
    if (!effectEnabled_.load(std::memory_order_acquire)) return S_OK;
    auto* ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (ids == nullptr) return E_OUTOFMEMORY;
    ids[0] = kOstrelProApoClsid;
    *effectIds = ids;
    *count = 1;
    return S_OK;
}

HRESULT OstrelProApo::GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, UINT32* count,
                                                       HANDLE /*event*/) {
    if (effects == nullptr || count == nullptr) return E_POINTER;
    *effects = nullptr;
    *count = 0;
    // Unlike GetEffectsList, this lists the effect even when it is off, so that a caller can find
    // it and switch it on again.
    auto* list = static_cast<AUDIO_SYSTEMEFFECT*>(CoTaskMemAlloc(sizeof(AUDIO_SYSTEMEFFECT)));
    if (list == nullptr) return E_OUTOFMEMORY;
    list[0].id = kOstrelProApoClsid;
    list[0].canSetState = kTrue;
    list[0].state = effectEnabled_.load(std::memory_order_acquire) ? AUDIO_SYSTEMEFFECT_STATE_ON
                                                                   : AUDIO_SYSTEMEFFECT_STATE_OFF;
    *effects = list;
    *count = 1;
    return S_OK;
}

HRESULT OstrelProApo::SetAudioSystemEffectState(GUID effectId, INT32 state) {
    if (!(effectId == kOstrelProApoClsid)) return E_INVALIDARG;
    // Any state other than ON counts as off.
    const bool enabled = state == AUDIO_SYSTEMEFFECT_STATE_ON;
    // exchange returns the previous state, so setting the same state twice does not cause another
    // configuration read.
    if (effectEnabled_.exchange(enabled, std::memory_order_acq_rel) != enabled) {
        // The next buffer re-applies the block's configuration with the new state.
        effectStateChanges_.fetch_add(1, std::memory_order_acq_rel);
    }
    return S_OK;
}

// ---- shared state ----

void OstrelProApo::openBlockIfNeeded() noexcept {
    // Does nothing once a block is mapped, so the constructor, Initialize and LockForProcess can
    // each call it; a block that appears late is found by the next of them.
    if (sharedState_.view != nullptr) return;
    try {
        openSharedState(sharedState_, false, nullptr);
    } catch (...) {
        closeSharedState(sharedState_);  // a block that cannot be opened only means no updates
    }
}

// Applies the block's configuration when one of the counters has moved. Whenever it gives up
// early, the applied counters stay behind and the next buffer tries again, so it never waits for a
// writer.
void OstrelProApo::refreshConfig() noexcept {
    if (sharedState_.view == nullptr) return;
    // Set before the early returns below, so the analyzer follows the request even when the
    // configuration is unchanged.
    engine_.analyzerEnabled = telemetryRequested(sharedState_);

    // Read the change count before the state it guards: a change that lands after this load is
    // picked up by the next buffer.
    const std::uint32_t effectChanges = effectStateChanges_.load(std::memory_order_acquire);
    // A block mapped again may hold any counter, even the one applied last: read it regardless.
    const std::uint32_t restorations = blockWatcher_.restorations();
    if (restorations != appliedRestorations_) {
        appliedRestorations_ = restorations;
        // Stays 0 until a read succeeds, so a restoration is not lost if the record is being
        // written just now.
        lastConfigSeq_ = 0;
    }
    const std::uint64_t seq = currentConfigSeq(sharedState_);
    // An odd sequence marks a write in progress. After 4 was applied, reading 5 keeps the old
    // configuration and reading 6 fetches the new one.
    if ((seq & 1u) != 0) return;
    if (seq == lastConfigSeq_ && effectChanges == appliedEffectChanges_) return;

    SharedConfigRecord record;
    std::uint64_t copiedSeq = 0;
    // A different sequence on the copy means that the block changed after the check above, so the
    // copy is dropped.
    if (!readConfigRecord(sharedState_, 1, record, &copiedSeq) || copiedSeq != seq) return;
    MasteringConfig config = fromSharedRecord(record);
    // Changes only the local copy; the block keeps the user's own bypass setting for when the
    // effect is switched on again.
    if (!effectEnabled_.load(std::memory_order_acquire)) config.output.bypass = true;
    engine_.applyConfig(config);
    lastConfigSeq_ = seq;
    // Stores the count loaded at the start, not a fresh one, so that a switch made during this
    // call still shows as a change.
    appliedEffectChanges_ = effectChanges;
}

void OstrelProApo::publishTelemetry() noexcept {
    // A read-only mapping cannot be written to, and without a request the snapshot would be wasted
    // work on the audio path.
    if (sharedState_.view == nullptr || sharedState_.readOnly || !telemetryRequested(sharedState_)) return;
    TelemetrySnapshot s;
    copyEngineTelemetry(engine_.telemetry(), s);
    s.sampleRate = static_cast<std::int32_t>(sampleRate_);  // in range: the lock accepts at most 384000
    s.activeChannels = channelCount_;
    s.apoActive = 1;
    writeTelemetry(sharedState_, s);
}

}  // namespace ostrel::apo
