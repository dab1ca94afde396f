/*
 * Finds the effects registered for an endpoint and runs them in series on its audio. The registry
 * gives an ordered list of class ids; building a chain turns each id into a loaded library, an
 * object created by its class factory and a lock on the endpoint's mix format. An effect that
 * fails at any step is logged, released and left out, and the rest still run. Processing then
 * passes one buffer through the locked effects in list order, each working in place on what the
 * one before it left.
 */
#include "audio_host/effect_chain.h"

#include <cstdio>
#include <map>

#include "system/audio/audio_devices.h"
#include "system/registry/registry.h"

namespace ostrel::audio_host {

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

// Effect property keys of an endpoint's FxProperties: the single CLSID and the composite list of
// the stream, mode and endpoint effects, and the switch that disables all system effects.
constexpr const char* kFxKeyBase = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d}";
struct EffectSlotNames {
    int single;
    int composite;
};
// The order of the rows is the order in which effects enter the chain. Row {5, 13} stands for the
// value names that fxName builds by appending ",5" and ",13" to the key base.
constexpr EffectSlotNames kEffectSlots[] = {{5, 13}, {6, 14}, {7, 15}};
constexpr const char* kSystemEffectsDisabled = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
constexpr GUID kNullGuid{};

std::string fxName(int index) { return std::string(kFxKeyBase) + "," + std::to_string(index); }

// Text that is not a GUID, and the null GUID, are skipped without an error, so a composite list
// made up of such entries counts as empty.
void addClsid(std::vector<CLSID>& out, const std::string& text) {
    const auto guid = parseGuid(text);
    if (guid && !(*guid == kNullGuid)) out.push_back(*guid);
}

// A library stays loaded for the life of the host once it was used, as the platform's engine keeps
// its in-process servers: whatever a library keeps for its process stays valid, and a chain built
// again finds it as it was. Control thread only.
std::shared_ptr<DynamicLibrary> loadLibrary(const std::string& path, std::string& error) {
    // The map is allocated and never deleted, so no static destructor unloads a library at exit.
    static auto& loaded = *new std::map<std::string, std::shared_ptr<DynamicLibrary>>;
    auto& library = loaded[path];
    if (library == nullptr) {
        auto opened = std::make_shared<DynamicLibrary>();
        if (!opened->open(path, &error)) {
            // The erase ends the life of the entry that the reference library names, so it must
            // not be used after this. The path is tried afresh on the next call.
            loaded.erase(path);
            return nullptr;
        }
        library = std::move(opened);
    }
    return library;
}

}  // namespace

// A missing key and the disabling switch both give an empty list; systemEffectsDisabled tells the
// two apart. A missing switch value counts as 0, effects enabled.
EndpointEffects readEndpointEffects(const std::string& endpointGuid) {
    EndpointEffects effects;
    RegKey fx;
    const std::string path = std::string(kRenderEndpointsKey) + "\\" + endpointGuid + "\\" +
                             std::string(kEndpointFxPropertiesSubkey);
    if (regOpenKey(RegRoot::LocalMachine, path, kRegRead, fx) != kErrorSuccess) return effects;
    if (regGetDword(fx, kSystemEffectsDisabled).value_or(0) != 0) {
        effects.systemEffectsDisabled = true;
        return effects;
    }
    for (const EffectSlotNames& slot : kEffectSlots) {
        std::vector<CLSID> composite;
        if (const auto items = regGetMultiString(fx, fxName(slot.composite))) {
            for (const std::string& item : *items) addClsid(composite, item);
        }
        // The choice is made per slot: a composite list with at least one usable id hides the
        // single value. Two ids under 13 and a single one under 6 give three effects in that
        // order. Duplicates are kept, so an id named in two slots is created twice.
        if (!composite.empty()) {
            effects.clsids.insert(effects.clsids.end(), composite.begin(), composite.end());
        } else if (const auto single = regGetString(fx, fxName(slot.single))) {
            addClsid(effects.clsids, *single);
        }
    }
    return effects;
}

// Also serves effects that were only partly built, hence the null checks. The unlock needs the
// configuration interface, and the library reference goes last because the code behind the Release
// calls lives in it. Clearing the pointers makes a second call harmless.
void EffectChain::releaseEffect(Effect& effect) {
    if (effect.locked) effect.configuration->UnlockForProcess();
    effect.locked = false;
    if (effect.rt != nullptr) effect.rt->Release();
    if (effect.configuration != nullptr) effect.configuration->Release();
    if (effect.object != nullptr) effect.object->Release();
    effect.rt = nullptr;
    effect.configuration = nullptr;
    effect.object = nullptr;
    effect.library.reset();
}

// The result is not null even when the format or every effect fails; such a chain has no effects
// and its process leaves the buffer as it is.
std::unique_ptr<EffectChain> EffectChain::build(const std::vector<CLSID>& clsids, const MixFormat& format,
                                                std::uint32_t maxFrames, const std::string& endpointGuid,
                                                const Log& log) {
    std::unique_ptr<EffectChain> chain(new EffectChain());
    UNCOMPRESSEDAUDIOFORMAT mix{};
    mix.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    mix.dwSamplesPerFrame = format.channels;
    mix.dwBytesPerSampleContainer = 4;
    mix.dwValidBitsPerSample = 32;
    mix.fFramesPerSecond = static_cast<float>(format.sampleRate);
    mix.dwChannelMask = format.channelMask;
    if (failed(CreateAudioMediaTypeFromUncompressedAudioFormat(&mix, &chain->format_))) {
        log("endpoint " + endpointGuid + ": cannot describe the mix format; no effects");
        return chain;
    }

    for (const CLSID& clsid : clsids) {
        const std::string name = formatGuid(clsid);
        auto fail = [&](Effect& effect, const std::string& why) {
            log("endpoint " + endpointGuid + ": effect " + name + " not loaded: " + why +
                "; the endpoint plays without it");
            releaseEffect(effect);
        };
        Effect effect;
        effect.clsid = clsid;

        RegKey server;
        std::optional<std::string> libraryPath;
        if (regOpenKey(RegRoot::ClassesRoot, "CLSID\\" + name + "\\InprocServer32", kRegRead, server) ==
            kErrorSuccess) {
            libraryPath = regGetString(server, "");
        }
        if (!libraryPath) {
            fail(effect, "no HKCR\\CLSID\\" + name + "\\InprocServer32 with a library path");
            continue;
        }
        const std::string path = *libraryPath;
        std::string error;
        const std::shared_ptr<DynamicLibrary> library = loadLibrary(path, error);
        if (library == nullptr) {
            fail(effect, "cannot load " + path + ": " + error);
            continue;
        }
        effect.library = library;

        auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(library->symbol(kDllGetClassObjectName));
        if (getClassObject == nullptr) {
            fail(effect, path + " has no DllGetClassObject");
            continue;
        }
        IClassFactory* factory = nullptr;
        HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (failed(hr) || factory == nullptr) {
            fail(effect, "DllGetClassObject failed with " + hresultText(hr));
            continue;
        }
        hr = factory->CreateInstance(nullptr, IID_IAudioProcessingObject, reinterpret_cast<void**>(&effect.object));
        factory->Release();
        if (failed(hr) || effect.object == nullptr) {
            // Keeps releaseEffect from calling Release on whatever a failed call left in the
            // pointer.
            effect.object = nullptr;
            fail(effect, "CreateInstance failed with " + hresultText(hr));
            continue;
        }
        if (failed(hr = effect.object->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                                      reinterpret_cast<void**>(&effect.configuration))) ||
            failed(hr = effect.object->QueryInterface(IID_IAudioProcessingObjectRT,
                                                      reinterpret_cast<void**>(&effect.rt)))) {
            fail(effect, "missing processing interfaces (" + hresultText(hr) + ")");
            continue;
        }
        APOInitBaseStruct init{sizeof(APOInitBaseStruct), clsid};
        if (failed(hr = effect.object->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init)))) {
            fail(effect, "Initialize failed with " + hresultText(hr));
            continue;
        }
        IAudioMediaType* supported = nullptr;
        hr = effect.object->IsInputFormatSupported(nullptr, chain->format_, &supported);
        if (supported != nullptr) supported->Release();
        // Stricter than failed(hr): S_FALSE is a success code that offers another format, and the
        // chain does not convert between effects, so only an exact match will do.
        if (hr != S_OK) {
            fail(effect, "the mix format is not supported (" + hresultText(hr) + ")");
            continue;
        }
        // Input and output share one format and one frame limit. maxFrames is what the effects are
        // locked for, so process must not be given more frames than that.
        APO_CONNECTION_DESCRIPTOR input{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, chain->format_, 0};
        APO_CONNECTION_DESCRIPTOR output = input;
        APO_CONNECTION_DESCRIPTOR* inputs[] = {&input};
        APO_CONNECTION_DESCRIPTOR* outputs[] = {&output};
        if (failed(hr = effect.configuration->LockForProcess(1, inputs, 1, outputs))) {
            fail(effect, "LockForProcess failed with " + hresultText(hr));
            continue;
        }
        // Set only after the lock succeeded, so releaseEffect does not unlock an effect that was
        // never locked.
        effect.locked = true;
        log("endpoint " + endpointGuid + ": effect " + name + " locked for " + std::to_string(format.channels) +
            " channels at " + std::to_string(format.sampleRate) + " Hz");
        // Only fully locked effects get here, which is why process uses rt without a null check.
        chain->effects_.push_back(std::move(effect));
    }
    return chain;
}

// Nothing here waits for process, so the caller must have ended its calls first. The effects go
// before the format they were locked with.
EffectChain::~EffectChain() {
    for (Effect& effect : effects_) releaseEffect(effect);
    if (format_ != nullptr) format_->Release();
}

// Input and output point at the same buffer. The flags and frame count an effect reports become
// the next one's input: if the first gets BUFFER_SILENT and reports BUFFER_VALID, the second
// treats the samples as sound. What the last effect reports is not passed back to the caller.
void EffectChain::process(float* buffer, std::uint32_t frames, bool silent) noexcept {
    APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(buffer), frames, silent ? BUFFER_SILENT : BUFFER_VALID,
                                  0};
    APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(buffer), frames, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* inputs[] = {&input};
    APO_CONNECTION_PROPERTY* outputs[] = {&output};
    for (Effect& effect : effects_) {
        effect.rt->APOProcess(1, inputs, 1, outputs);
        input.u32BufferFlags = output.u32BufferFlags;
        input.u32ValidFrameCount = output.u32ValidFrameCount;
    }
}

}  // namespace ostrel::audio_host
