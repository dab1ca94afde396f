// The library's four exports with C linkage, its load-time entry and its registration.
#include <string>

#include "apo/apo.h"
#include "apo/class_factory.h"
#include "apo/module_state.h"
#include "apo/trace_log.h"
#include "platform/dynamic_library.h"
#include "platform/registry.h"

#define OSTREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace ostrel::apo {

using namespace platform;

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

// Opens (creating) a key below HKEY_CLASSES_ROOT, sets one value and closes the key.
RegStatus writeString(std::string_view key, std::string_view name, std::string_view text) {
    RegKey handle;
    RegStatus status = regCreateKey(RegRoot::ClassesRoot, key, kRegWrite, handle);
    if (status != kErrorSuccess) return status;
    status = regSetString(handle, name, text);
    handle.close();
    return status;
}

RegStatus writeDword(std::string_view key, std::string_view name, std::uint32_t value) {
    RegKey handle;
    RegStatus status = regCreateKey(RegRoot::ClassesRoot, key, kRegWrite, handle);
    if (status != kErrorSuccess) return status;
    status = regSetDword(handle, name, value);
    handle.close();
    return status;
}

std::size_t utf16Length(const std::string& text) { return utf8ToUtf16(text).size(); }

HRESULT registerServer() {
    const std::string path = modulePathOfAddress(moduleHandle());
    if (path.empty()) return hresultFromWin32(kErrorModNotFound);
    if (utf16Length(path) >= kModulePathChars) return hresultFromWin32(kErrorInsufficientBuffer);

    struct StringValue {
        const char* key;
        const char* name;
        std::string text;
    };
    const StringValue classValues[] = {
        {kClsidKey, "", kApoFriendlyName},
        {kInprocServerKey, "", path},
        {kInprocServerKey, "ThreadingModel", "Both"},
    };
    for (const auto& v : classValues) {
        if (const RegStatus s = writeString(v.key, v.name, v.text); s != kErrorSuccess) return hresultFromWin32(s);
    }

    // The engine entry always starts from an empty key, so nothing from an older registration stays.
    regDeleteTree(RegRoot::LocalMachine, kMachineEngineKey);
    regDeleteTree(RegRoot::ClassesRoot, kEngineKey);

    if (const RegStatus s = writeString(kEngineKey, "FriendlyName", kApoFriendlyName); s != kErrorSuccess) {
        return hresultFromWin32(s);
    }
    if (const RegStatus s = writeString(kEngineKey, "Copyright", kApoCopyright); s != kErrorSuccess) {
        return hresultFromWin32(s);
    }
    struct DwordValue {
        const char* name;
        std::uint32_t value;
    };
    const DwordValue engineValues[] = {
        {"MajorVersion", kApoMajorVersion},
        {"MinorVersion", kApoMinorVersion},
        {"Flags", 15},
        {"MinInputConnections", 1},
        {"MaxInputConnections", 1},
        {"MinOutputConnections", 1},
        {"MaxOutputConnections", 1},
        {"MaxInstances", 0xFFFFFFFFu},
        {"NumAPOInterfaces", 1},
    };
    for (const auto& v : engineValues) {
        if (const RegStatus s = writeDword(kEngineKey, v.name, v.value); s != kErrorSuccess) {
            return hresultFromWin32(s);
        }
    }
    if (const RegStatus s = writeString(kEngineKey, "APOInterface0", kApoInterfaceText); s != kErrorSuccess) {
        return hresultFromWin32(s);
    }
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

}  // namespace

const void* moduleHandle() noexcept { return gModuleHandle; }

}  // namespace ostrel::apo

using ostrel::platform::HRESULT;

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllCanUnloadNow() {
    using namespace ostrel::apo;
    // Live objects keep the library loaded as well: their code must stay mapped while anyone holds them.
    return serverLockCount().load() != 0 || liveObjectCount().load() != 0 ? ostrel::platform::S_FALSE
                                                                         : ostrel::platform::S_OK;
}

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllGetClassObject(ostrel::platform::REFCLSID clsid, ostrel::platform::REFIID iid,
                                                       void** object) {
    using namespace ostrel::platform;
    if (!(clsid == ostrel::apo::kOstrelProApoClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(&ostrel::apo::classFactory());
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllRegisterServer() {
    try {
        return ostrel::apo::registerServer();
    } catch (...) {
        return ostrel::platform::E_OUTOFMEMORY;
    }
}

OSTREL_EXPORT HRESULT OSTREL_STDCALL DllUnregisterServer() {
    try {
        return ostrel::apo::unregisterServer();
    } catch (...) {
        return ostrel::platform::E_OUTOFMEMORY;
    }
}
