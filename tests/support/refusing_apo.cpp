// A processing object library for tests: it loads, says in the trace log that its process loaded it,
// creates its object and accepts the format, then refuses LockForProcess. It answers for the real
// object's CLSID, under which its DllRegisterServer registers it (the configurator's live probe must
// then fail and the rollback follow), and for a CLSID of its own, under which a test names it beside
// other effects (the audio host must play on without it).
#include <atomic>
#include <cstdio>
#include <string>

#include "apo/apo.h"
#include "system/com/apo_interfaces.h"
#include "system/com/com.h"
#include "os/dynamic_library.h"
#include "os/log_file.h"
#include "os/process_info.h"
#include "system/registry/registry.h"
#include "shared_state/shared_state.h"

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

// Implements just enough of an in-process COM server to be loaded and then turned down. A host
// calls DllGetClassObject, receives the one static factory, and has it create a RefusingApo, whose
// Initialize and format checks succeed until LockForProcess returns an error. The objects are
// reference counted and delete themselves, while the factory lives as long as the library. The
// trace lines written at load and at the refusal show how far a host got.
constexpr CLSID kRefusingClsid = guidFromText("{6A1E7C2D-0B55-4C8F-9E61-3D2A4B5C6D7E}");

// Writes one line for the current process. The channel count and sample rate are fixed text, not
// values taken from a stream.
void trace(const char* event, HRESULT hr) {
    std::string exe = currentExecutablePath();
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so a bare name stays
    // whole: "/usr/bin/host" becomes "host", and "host" stays "host".
    exe = exe.substr(exe.find_last_of('/') + 1);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "[pid=%u exe=%s] %s hr=0x%08X ch=2 sr=48000\r\n",
                                currentProcessId(), exe.c_str(), event, static_cast<unsigned>(hr));
    if (n > 0) appendToLogFile(ostrel::productDataFolder(), ostrel::apo::kTraceLogFileName, line, static_cast<std::size_t>(n));
}

// The constructor attribute makes the loader run this while it loads the library, before a host
// can call an export, so the line appears even if no object is ever created.
__attribute__((constructor)) void onLoad() { trace("DllMain_ATTACH", S_OK); }

// One object serves three interfaces with a single reference count. Each interface is a separate
// base with its own pointer value, so QueryInterface must cast to the base asked for before it
// stores the pointer.
class RefusingApo final : public IAudioProcessingObject, public IAudioProcessingObjectConfiguration, public IAudioProcessingObjectRT {
public:
    HRESULT OSTREL_STDCALL QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // IUnknown has to come from one fixed base: COM tells whether two pointers mean the same
        // object by comparing their IUnknown pointers.
        if (iid == IID_IUnknown || iid == IID_IAudioProcessingObject) {
            *out = static_cast<IAudioProcessingObject*>(this);
        } else if (iid == IID_IAudioProcessingObjectConfiguration) {
            *out = static_cast<IAudioProcessingObjectConfiguration*>(this);
        } else if (iid == IID_IAudioProcessingObjectRT) {
            *out = static_cast<IAudioProcessingObjectRT*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The pointer handed out carries a reference of its own, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG OSTREL_STDCALL AddRef() override { return ++refs_; }
    ULONG OSTREL_STDCALL Release() override {
        // The new count is kept in a local because refs_ no longer exists after the delete.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT OSTREL_STDCALL Reset() override { return S_OK; }
    HRESULT OSTREL_STDCALL GetLatency(HNSTIME* latency) override {
        *latency = 0;
        return S_OK;
    }
    HRESULT OSTREL_STDCALL GetRegistrationProperties(APO_REG_PROPERTIES**) override { return E_NOTIMPL; }
    HRESULT OSTREL_STDCALL Initialize(UINT32, BYTE*) override { return S_OK; }
    HRESULT OSTREL_STDCALL IsInputFormatSupported(IAudioMediaType*, IAudioMediaType* requested,
                                                  IAudioMediaType** supported) override {
        // The same media type goes back as the supported one, with an extra reference, so the
        // caller releases it separately from the one it passed in.
        requested->AddRef();
        *supported = requested;
        return S_OK;
    }
    HRESULT OSTREL_STDCALL IsOutputFormatSupported(IAudioMediaType* o, IAudioMediaType* r, IAudioMediaType** s) override {
        return IsInputFormatSupported(o, r, s);
    }
    HRESULT OSTREL_STDCALL GetInputChannelCount(UINT32* count) override {
        *count = 2;
        return S_OK;
    }
    HRESULT OSTREL_STDCALL LockForProcess(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32, APO_CONNECTION_DESCRIPTOR**) override {
        // Traced before returning, so the log shows that the host got as far as locking.
        trace("LockForProcess_REFUSED", APOERR_FORMAT_NOT_SUPPORTED);
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    // No lock ever succeeds here, so there is never one to undo.
    HRESULT OSTREL_STDCALL UnlockForProcess() override { return APOERR_ALREADY_UNLOCKED; }
    void OSTREL_STDCALL APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32, APO_CONNECTION_PROPERTY**) override {}
    UINT32 OSTREL_STDCALL CalcInputFrames(UINT32 n) override { return n; }
    UINT32 OSTREL_STDCALL CalcOutputFrames(UINT32 n) override { return n; }

private:
    // Starts at 1 for the code that creates the object; CreateInstance gives that reference up.
    std::atomic<ULONG> refs_{1};
};

// The single instance is static and is never deleted, so AddRef and Release return constants and
// keep no count.
class Factory final : public IClassFactory {
public:
    HRESULT OSTREL_STDCALL QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        return S_OK;
    }
    ULONG OSTREL_STDCALL AddRef() override { return 2; }
    ULONG OSTREL_STDCALL Release() override { return 1; }
    HRESULT OSTREL_STDCALL CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new RefusingApo();
        const HRESULT hr = object->QueryInterface(iid, out);
        // Drops the creator's reference. On success the count goes 1, 2, 1 and the caller holds
        // the last one; if QueryInterface failed it goes 1, 0 and the object deletes itself here.
        object->Release();
        return hr;
    }
    HRESULT OSTREL_STDCALL LockServer(BOOL) override { return S_OK; }
};

Factory gFactory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT OSTREL_STDCALL DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    // Both identifiers lead to the same factory, so the object behaves alike under either.
    if (!(clsid == ostrel::apo::kOstrelProApoClsid || clsid == kRefusingClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return gFactory.QueryInterface(iid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT OSTREL_STDCALL DllCanUnloadNow() { return S_OK; }

// The two keys the configurator checks, naming this library.
extern "C" __attribute__((visibility("default"))) HRESULT OSTREL_STDCALL DllRegisterServer() {
    RegKey key;
    RegStatus e = regCreateKey(RegRoot::ClassesRoot, ostrel::apo::kInprocServerKey, kRegReadWrite, key);
    // The address of onLoad lies inside this library, so the path found is that of the file
    // actually loaded, wherever a test has put it.
    if (e == kErrorSuccess) e = regSetString(key, "", modulePathOfAddress(reinterpret_cast<const void*>(&onLoad)));
    RegKey engine;
    // Each step runs only while e is still kErrorSuccess, so the first failure is the one
    // returned. A key created before it stays in place.
    if (e == kErrorSuccess) e = regCreateKey(RegRoot::ClassesRoot, ostrel::apo::kEngineKey, kRegReadWrite, engine);
    return hresultFromWin32(e);
}
