// The library's four exports with C linkage, its load-time entry and its registration.
#include <string>
#include <vector>

#include "apo/apo.h"
#include "apo/class_factory.h"
#include "apo/module_state.h"
#include "apo/trace_log.h"
#include "os/dynamic_library.h"
#include "system/registry/registry.h"

// On Windows the module definition file exports them; elsewhere they are the library's only
// visible symbols.
#if defined(_WIN32)
#define OSTREL_EXPORT extern "C"
#else
#define OSTREL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace ostrel::apo {

using namespace os;
using namespace system;

namespace {

constexpr std::int64_t kErrorInsufficientBuffer = 122;
constexpr std::int64_t kErrorModNotFound = 126;
constexpr std::size_t kModulePathChars = 260;  // the platform's path buffer

const void* gModuleHandle = nullptr;

// The library's entry at load: remember where it lives and leave a trace line naming the process.
struct ModuleAttach {
    ModuleAttach() noexcept {
        gModuleHandle = &gModuleHandle;
        traceEvent("DllMain_ATTACH", S_OK, 0, 0);
    }
};
const ModuleAttach gAttach;

struct RegistryValue {
    const char* key;  // below HKEY_CLASSES_ROOT
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

// Writes each value by creating (or opening) its key, setting the value and closing the key; the
// first failure ends the run with its error, leaving what was written so far.
RegStatus writeValues(const std::vector<RegistryValue>& values) {
    for (const RegistryValue& v : values) {
        RegKey handle;
        RegStatus status = regCreateKey(RegRoot::ClassesRoot, v.key, kRegWrite, handle);
        if (status == kErrorSuccess) status = regSetValue(handle, v.name, v.type, v.data);
        handle.close();
        if (status != kErrorSuccess) return status;
    }
    return kErrorSuccess;
}

HRESULT registerServer() {
    const std::string path = modulePathOfAddress(moduleHandle());
    if (path.empty()) return hresultFromWin32(kErrorModNotFound);
    if (utf8ToUtf16(path).size() >= kModulePathChars) return hresultFromWin32(kErrorInsufficientBuffer);

    const std::vector<RegistryValue> classValues = {
        {kClsidKey, "", kRegSz, regSzData(kApoFriendlyName)},
        {kInprocServerKey, "", kRegSz, regSzData(path)},
        {kInprocServerKey, "ThreadingModel", kRegSz, regSzData("Both")},
    };
    if (const RegStatus s = writeValues(classValues); s != kErrorSuccess) return hresultFromWin32(s);

    // The engine entry always starts from an empty key, so nothing from an older registration stays.
    regDeleteTree(RegRoot::LocalMachine, kMachineEngineKey);
    regDeleteTree(RegRoot::ClassesRoot, kEngineKey);

    const std::vector<RegistryValue> engineValues = {
        {kEngineKey, "FriendlyName", kRegSz, regSzData(kApoFriendlyName)},
        {kEngineKey, "Copyright", kRegSz, regSzData(kApoCopyright)},
        {kEngineKey, "MajorVersion", kRegDword, regDwordData(kApoMajorVersion)},
        {kEngineKey, "MinorVersion", kRegDword, regDwordData(kApoMinorVersion)},
        {kEngineKey, "Flags", kRegDword, regDwordData(15)},
        {kEngineKey, "MinInputConnections", kRegDword, regDwordData(1)},
        {kEngineKey, "MaxInputConnections", kRegDword, regDwordData(1)},
        {kEngineKey, "MinOutputConnections", kRegDword, regDwordData(1)},
        {kEngineKey, "MaxOutputConnections", kRegDword, regDwordData(1)},
        {kEngineKey, "MaxInstances", kRegDword, regDwordData(0xFFFFFFFFu)},
        {kEngineKey, "NumAPOInterfaces", kRegDword, regDwordData(1)},
        {kEngineKey, "APOInterface0", kRegSz, regSzData(kApoInterfaceText)},
    };
    if (const RegStatus s = writeValues(engineValues); s != kErrorSuccess) return hresultFromWin32(s);
    return S_OK;
}

HRESULT unregisterServer() {
    const RegStatus a = regDeleteTree(RegRoot::ClassesRoot, kClsidKey);
    const RegStatus b = regDeleteTree(RegRoot::ClassesRoot, kEngineKey);
    regDeleteTree(RegRoot::LocalMachine, kMachineEngineKey);
    if (a != kErrorSuccess && a != kErrorFileNotFound) return hresultFromWin32(a);
    if (b != kErrorSuccess && b != kErrorFileNotFound) return hresultFromWin32(b);
    return S_OK;
}

HRESULT canUnloadNow() {
    // Live objects keep the library loaded as well: their code must stay mapped while anyone holds them.
    return serverLockCount().load() != 0 || liveObjectCount().load() != 0 ? S_FALSE : S_OK;
}

HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!(clsid == kOstrelProApoClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(&classFactory());
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// A registration that runs out of memory says so instead of letting the exception leave the library.
template <typename Fn>
HRESULT withoutThrowing(Fn fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT registerServerExport() noexcept { return withoutThrowing(registerServer); }
HRESULT unregisterServerExport() noexcept { return withoutThrowing(unregisterServer); }
HRESULT canUnloadNowExport() noexcept { return canUnloadNow(); }
HRESULT getClassObjectExport(REFCLSID clsid, REFIID iid, void** object) noexcept {
    return getClassObject(clsid, iid, object);
}

const void* moduleHandle() noexcept { return gModuleHandle; }

}  // namespace ostrel::apo

using ostrel::system::HRESULT;

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllCanUnloadNow() { return ostrel::apo::canUnloadNowExport(); }

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllGetClassObject(ostrel::system::REFCLSID clsid, ostrel::system::REFIID iid,
                                                       void** object) {
    return ostrel::apo::getClassObjectExport(clsid, iid, object);
}

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllRegisterServer() { return ostrel::apo::registerServerExport(); }

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllUnregisterServer() { return ostrel::apo::unregisterServerExport(); }
