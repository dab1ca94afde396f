// The registry on Windows: the real one, through the wide-character Reg* calls, always in the 64-bit
// view (KEY_WOW64_64KEY), so a 32-bit caller and this library see the same keys. HKEY_CLASSES_ROOT is
// opened as HKEY_LOCAL_MACHINE\SOFTWARE\Classes: the machine's classes, never merged with the user's,
// so what an administrator registers is what the audio engine sees.
#include "system/registry/registry.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace ostrel::system {

// An open key: closed when the last RegKey that shares it lets go.
struct registry_detail::Store {
    HKEY key = nullptr;
    explicit Store(HKEY k) noexcept : key(k) {}
    ~Store() {
        if (key != nullptr) ::RegCloseKey(key);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
};

using registry_detail::Store;

struct RegKeyAccess {
    static HKEY hkey(const RegKey& k) { return k.store_ ? k.store_->key : nullptr; }
    static void set(RegKey& k, HKEY key, RegRoot root, std::uint32_t access) {
        k.store_ = std::make_shared<Store>(key);
        k.id_ = 0;
        k.root_ = root;
        k.access_ = access;
    }
};

namespace {

constexpr const char* kClassesBelowMachine = "SOFTWARE\\Classes";

std::wstring wide(std::string_view utf8) {
    const std::u16string units = utf8ToUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string fromWide(const wchar_t* text, std::size_t count) {
    std::u16string units(text, text + count);
    return utf16ToUtf8(units);
}

REGSAM samFor(std::uint32_t access) {
    REGSAM sam = KEY_WOW64_64KEY;
    if (access == 0 || (access & kRegRead) != 0) sam |= KEY_READ;
    if ((access & kRegWrite) != 0) sam |= KEY_WRITE;
    return sam;
}

// The predefined key and the path below it for a root and a subkey.
HKEY rootKey(RegRoot root, std::string_view subKey, std::string& path) {
    switch (root) {
        case RegRoot::LocalMachine: path = std::string(subKey); return HKEY_LOCAL_MACHINE;
        case RegRoot::CurrentUser: path = std::string(subKey); return HKEY_CURRENT_USER;
        case RegRoot::ClassesRoot:
            path = kClassesBelowMachine;
            if (!subKey.empty()) {
                path += '\\';
                path.append(subKey);
            }
            return HKEY_LOCAL_MACHINE;
    }
    path = std::string(subKey);
    return HKEY_LOCAL_MACHINE;
}

RegStatus checkPath(std::string_view subKey) {
    if (!subKey.empty() && (subKey.front() == '\\' || subKey.back() == '\\')) return kErrorBadPathname;
    if (subKey.find("\\\\") != std::string_view::npos || subKey.find('\0') != std::string_view::npos) {
        return kErrorBadPathname;
    }
    return kErrorSuccess;
}

RegStatus openBelow(HKEY base, const std::string& path, std::uint32_t access, RegRoot root, RegKey& out) {
    HKEY key = nullptr;
    const LSTATUS s = ::RegOpenKeyExW(base, wide(path).c_str(), 0, samFor(access), &key);
    if (s != ERROR_SUCCESS) return static_cast<RegStatus>(s);
    RegKeyAccess::set(out, key, root, access == 0 ? kRegRead : access);
    return kErrorSuccess;
}

RegStatus createBelow(HKEY base, const std::string& path, std::uint32_t access, RegRoot root, RegKey& out,
                      RegDisposition* disposition) {
    HKEY key = nullptr;
    DWORD how = 0;
    const LSTATUS s = ::RegCreateKeyExW(base, wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, samFor(access),
                                        nullptr, &key, &how);
    if (s != ERROR_SUCCESS) return static_cast<RegStatus>(s);
    if (disposition != nullptr) {
        *disposition = how == REG_CREATED_NEW_KEY ? RegDisposition::CreatedNew : RegDisposition::OpenedExisting;
    }
    RegKeyAccess::set(out, key, root, access == 0 ? kRegRead : access);
    return kErrorSuccess;
}

// Deletes the key path below base with everything in it, in the 64-bit view.
RegStatus deleteBelow(HKEY base, const std::string& path, bool tree) {
    if (path.empty()) return kErrorInvalidParameter;
    const std::wstring name = wide(path);
    if (tree) {
        HKEY key = nullptr;
        LSTATUS s = ::RegOpenKeyExW(base, name.c_str(), 0, KEY_WOW64_64KEY | KEY_READ | KEY_WRITE | DELETE, &key);
        if (s != ERROR_SUCCESS) return static_cast<RegStatus>(s);
        s = ::RegDeleteTreeW(key, nullptr);
        ::RegCloseKey(key);
        if (s != ERROR_SUCCESS) return static_cast<RegStatus>(s);
    }
    return static_cast<RegStatus>(::RegDeleteKeyExW(base, name.c_str(), KEY_WOW64_64KEY, 0));
}

HKEY openKey(const RegKey& key) { return RegKeyAccess::hkey(key); }

}  // namespace

RegStatus regOpenKey(RegRoot root, std::string_view subKey, std::uint32_t access, RegKey& out) {
    out.close();
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    std::string path;
    HKEY base = rootKey(root, subKey, path);
    return openBelow(base, path, access, root, out);
}

RegStatus regOpenKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey& out) {
    HKEY base = openKey(parent);
    if (base == nullptr) return kErrorInvalidHandle;
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    RegKey opened;
    const RegStatus s = openBelow(base, std::string(subKey), access, parent.root(), opened);
    out = std::move(opened);
    return s;
}

RegStatus regCreateKey(RegRoot root, std::string_view subKey, std::uint32_t access, RegKey& out,
                       RegDisposition* disposition) {
    out.close();
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    std::string path;
    HKEY base = rootKey(root, subKey, path);
    return createBelow(base, path, access, root, out, disposition);
}

RegStatus regCreateKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey& out,
                       RegDisposition* disposition) {
    HKEY base = openKey(parent);
    if (base == nullptr) return kErrorInvalidHandle;
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    RegKey created;
    const RegStatus s = createBelow(base, std::string(subKey), access, parent.root(), created, disposition);
    out = std::move(created);
    return s;
}

RegStatus regEnumKey(const RegKey& key, std::uint32_t index, std::string& name) {
    HKEY k = openKey(key);
    if (k == nullptr) return kErrorInvalidHandle;
    wchar_t buffer[kRegMaxKeyNameLength + 1];
    DWORD length = static_cast<DWORD>(std::size(buffer));
    const LSTATUS s = ::RegEnumKeyExW(k, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (s != ERROR_SUCCESS) return static_cast<RegStatus>(s);
    name = fromWide(buffer, length);
    return kErrorSuccess;
}

RegStatus regEnumValue(const RegKey& key, std::uint32_t index, std::string& name, std::uint32_t* type,
                       std::uint8_t* data, std::uint32_t* dataSize) {
    HKEY k = openKey(key);
    if (k == nullptr) return kErrorInvalidHandle;
    if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
    std::wstring buffer(kRegMaxValueNameLength + 1, L'\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    DWORD t = 0;
    DWORD size = dataSize != nullptr ? *dataSize : 0;
    const LSTATUS s =
        ::RegEnumValueW(k, index, buffer.data(), &length, nullptr, &t, data, dataSize != nullptr ? &size : nullptr);
    if (dataSize != nullptr) *dataSize = size;
    if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA) return static_cast<RegStatus>(s);
    name = fromWide(buffer.data(), length);
    if (type != nullptr) *type = t;
    return static_cast<RegStatus>(s);
}

RegStatus regEnumValue(const RegKey& key, std::uint32_t index, std::string& name, std::uint32_t& type,
                       std::vector<std::uint8_t>& data) {
    for (;;) {
        std::uint32_t size = 0;
        RegStatus s = regEnumValue(key, index, name, &type, nullptr, &size);
        if (s != kErrorSuccess) return s;
        data.resize(size);
        s = regEnumValue(key, index, name, &type, data.data(), &size);
        if (s == kErrorMoreData) continue;  // changed in between
        if (s == kErrorSuccess) data.resize(size);
        return s;
    }
}

RegStatus regQueryValue(const RegKey& key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* dataSize) {
    HKEY k = openKey(key);
    if (k == nullptr) return kErrorInvalidHandle;
    if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
    DWORD t = 0;
    DWORD size = dataSize != nullptr ? *dataSize : 0;
    const LSTATUS s =
        ::RegQueryValueExW(k, wide(name).c_str(), nullptr, &t, data, dataSize != nullptr ? &size : nullptr);
    if (dataSize != nullptr) *dataSize = size;
    if (type != nullptr && (s == ERROR_SUCCESS || s == ERROR_MORE_DATA)) *type = t;
    return static_cast<RegStatus>(s);
}

RegStatus regGetValue(const RegKey& key, std::string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data) {
    for (;;) {
        std::uint32_t size = 0;
        RegStatus s = regQueryValue(key, name, &type, nullptr, &size);
        if (s != kErrorSuccess) return s;
        data.resize(size);
        s = regQueryValue(key, name, &type, data.data(), &size);
        if (s == kErrorMoreData) continue;
        if (s == kErrorSuccess) data.resize(size);
        return s;
    }
}

RegStatus regSetValue(const RegKey& key, std::string_view name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) {
    HKEY k = openKey(key);
    if (k == nullptr) return kErrorInvalidHandle;
    if (data == nullptr && size != 0) return kErrorInvalidParameter;
    return static_cast<RegStatus>(::RegSetValueExW(k, wide(name).c_str(), 0, type, data, size));
}

RegStatus regSetValue(const RegKey& key, std::string_view name, std::uint32_t type,
                      const std::vector<std::uint8_t>& data) {
    if (data.size() > UINT32_MAX) return kErrorInvalidParameter;
    return regSetValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
}

RegStatus regSetString(const RegKey& key, std::string_view name, std::string_view utf8, std::uint32_t type) {
    return regSetValue(key, name, type, regSzData(utf8));
}

RegStatus regSetMultiString(const RegKey& key, std::string_view name, const std::vector<std::string>& items) {
    return regSetValue(key, name, kRegMultiSz, regMultiSzData(items));
}

RegStatus regSetDword(const RegKey& key, std::string_view name, std::uint32_t value) {
    return regSetValue(key, name, kRegDword, regDwordData(value));
}

RegStatus regDeleteValue(const RegKey& key, std::string_view name) {
    HKEY k = openKey(key);
    if (k == nullptr) return kErrorInvalidHandle;
    return static_cast<RegStatus>(::RegDeleteValueW(k, wide(name).c_str()));
}

RegStatus regDeleteKey(const RegKey& parent, std::string_view subKey) {
    HKEY k = openKey(parent);
    if (k == nullptr) return kErrorInvalidHandle;
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    return deleteBelow(k, std::string(subKey), false);
}

RegStatus regDeleteKey(RegRoot root, std::string_view subKey) {
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    if (subKey.empty()) return kErrorInvalidParameter;
    std::string path;
    HKEY base = rootKey(root, subKey, path);
    return deleteBelow(base, path, false);
}

RegStatus regDeleteTree(const RegKey& parent, std::string_view subKey) {
    HKEY k = openKey(parent);
    if (k == nullptr) return kErrorInvalidHandle;
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    if (subKey.empty()) return static_cast<RegStatus>(::RegDeleteTreeW(k, nullptr));
    return deleteBelow(k, std::string(subKey), true);
}

RegStatus regDeleteTree(RegRoot root, std::string_view subKey) {
    if (RegStatus e = checkPath(subKey); e != kErrorSuccess) return e;
    if (subKey.empty()) return kErrorInvalidParameter;
    std::string path;
    HKEY base = rootKey(root, subKey, path);
    return deleteBelow(base, path, true);
}

RegStatus regQueryInfoKey(const RegKey& key, RegKeyInfo& info) {
    HKEY k = openKey(key);
    if (k == nullptr) return kErrorInvalidHandle;
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValueData = 0;
    const LSTATUS s = ::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                                         &maxValueName, &maxValueData, nullptr, nullptr);
    if (s != ERROR_SUCCESS) return static_cast<RegStatus>(s);
    info.subKeyCount = subKeys;
    info.maxSubKeyNameLength = maxSubKey;
    info.valueCount = values;
    info.maxValueNameLength = maxValueName;
    info.maxValueDataLength = maxValueData;
    return kErrorSuccess;
}

// The registry is the machine's: it has no file of this product's.
std::string registryDatabasePath(RegRoot) { return {}; }

}  // namespace ostrel::system
