// A processing object library for tests: it loads, creates its object and accepts the format, then
// refuses LockForProcess. The host must play on without it.
#include <atomic>

#include "platform/apo_interfaces.h"
#include "platform/com.h"

using namespace ostrel::platform;

namespace {

// DllGetClassObject compares against this id and turns down any other.
constexpr CLSID kRefusingClsid = guidFromText("{6A1E7C2D-0B55-4C8F-9E61-3D2A4B5C6D7E}");

// One set of QueryInterface, AddRef and Release overrides serves all three bases, so a reference
// taken through one interface can be dropped through another.
class RefusingApo final : public IAudioProcessingObject,
                          public IAudioProcessingObjectConfiguration,
                          public IAudioProcessingObjectRT {
public:
    HRESULT OSTREL_STDCALL QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // IUnknown is answered with the same base pointer as IAudioProcessingObject, since COM
        // identity needs one fixed IUnknown address per object. Each cast picks the base whose
        // method table the caller expects; a bare this would hand over the wrong one for the other
        // interfaces.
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
        // Reached on success alone: the unknown-interface branch has already returned with a null
        // pointer and no reference taken.
        AddRef();
        return S_OK;
    }
    ULONG OSTREL_STDCALL AddRef() override { return ++refs_; }
    ULONG OSTREL_STDCALL Release() override {
        // The count is kept in a local because refs_ is gone once the object deletes itself.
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
        // The caller gets a reference of its own to the requested type, which it must release.
        // Returning that very type with S_OK means the format is accepted unchanged.
        requested->AddRef();
        *supported = requested;
        return S_OK;
    }
    HRESULT OSTREL_STDCALL IsOutputFormatSupported(IAudioMediaType* o, IAudioMediaType* r,
                                                   IAudioMediaType** s) override {
        return IsInputFormatSupported(o, r, s);
    }
    HRESULT OSTREL_STDCALL GetInputChannelCount(UINT32* count) override {
        *count = 2;
        return S_OK;
    }
    HRESULT OSTREL_STDCALL LockForProcess(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                          APO_CONNECTION_DESCRIPTOR**) override {
        // Fails before any state changes, so each attempt gets the same answer and
        // UnlockForProcess can report already unlocked without keeping a flag.
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    HRESULT OSTREL_STDCALL UnlockForProcess() override { return APOERR_ALREADY_UNLOCKED; }
    void OSTREL_STDCALL APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32, APO_CONNECTION_PROPERTY**) override {
        // Never locked, so never called; fill with garbage to show it if it were.
    }
    UINT32 OSTREL_STDCALL CalcInputFrames(UINT32 n) override { return n; }
    UINT32 OSTREL_STDCALL CalcOutputFrames(UINT32 n) override { return n; }

private:
    // Starts at 1, the creator's own reference, which CreateInstance gives back.
    std::atomic<ULONG> refs_{1};
};

// The factory is one static object that is never deleted, so its counts are constants and
// QueryInterface takes no reference.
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
        auto* apo = new RefusingApo();
        const HRESULT hr = apo->QueryInterface(iid, out);
        // Drops the creator's reference. On success the count goes 1, 2, 1 and the caller owns the
        // object; if the interface was refused it goes 1, 0 and the object deletes itself here.
        apo->Release();
        return hr;
    }
    HRESULT OSTREL_STDCALL LockServer(BOOL) override { return S_OK; }
};

Factory gFactory;

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so that a host can look
// the function up by name after loading the library.
extern "C" __attribute__((visibility("default"))) HRESULT OSTREL_STDCALL DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                                          void** out) {
    if (!(clsid == kRefusingClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return gFactory.QueryInterface(iid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT OSTREL_STDCALL DllCanUnloadNow() { return S_OK; }
