// The registry of the platform: a tree of keys with typed values, below three roots.
//
// Keys are named by paths of components separated by backslashes ("SOFTWARE\\Classes\\CLSID").
// Names of keys and values are UTF-8 here; they compare without regard to letter case (Latin, Greek
// and Cyrillic letters) and keep the case in which they were first created. Values are raw bytes with
// a Windows type code, stored exactly as given: REG_SZ data is UTF-16LE including its terminating NUL,
// REG_DWORD is four little-endian bytes. The value with the empty name is the key's default value.
//
// Every operation returns a Windows error code (0 on success). Enumeration order is stable: subkeys
// in order of their case-folded names, values in the order they were first set.
//
// Storage and access:
// - HKEY_LOCAL_MACHINE lives in the database file "registry.sqlite3" in the system root. The first
//   writer creates it with mode 0600: only its owner (and root) may use it. Everybody else reads
//   "registry-public.sqlite3" beside it, the copy that every change publishes (mode 0644) and that
//   nobody locks, so no reader can hold up a writer. Opening a key with write access, or creating
//   one, fails with kErrorAccessDenied for anybody but the owner and root. A reader never creates
//   either file; without them every key is missing (kErrorFileNotFound).
// - HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes itself: a key below either path is the
//   same key. It is never merged with per-user classes, so what one administrator registers is what
//   every process of the machine (and the audio engine) sees.
// - HKEY_CURRENT_USER lives in a database of the user's own, "registry_user.sqlite3" in the folder
//   "OSTRELPRO" of the roaming application data folder ($XDG_CONFIG_HOME, default ~/.config),
//   created with mode 0600 (the folder, when the registry creates it, with 0700).
// - Every change is one transaction; several processes and threads may read and write at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::system {

// Windows error code as returned by the registry functions (the platform's LSTATUS).
using RegStatus = std::int32_t;

inline constexpr RegStatus kErrorSuccess = 0;
inline constexpr RegStatus kErrorFileNotFound = 2;      // key or value does not exist
inline constexpr RegStatus kErrorAccessDenied = 5;      // no write right, or handle opened read-only
inline constexpr RegStatus kErrorInvalidHandle = 6;     // key handle not open
inline constexpr RegStatus kErrorOutOfMemory = 14;
inline constexpr RegStatus kErrorInvalidParameter = 87; // null size with a buffer, bad argument
inline constexpr RegStatus kErrorBadPathname = 161;     // empty path component, leading backslash, NUL in a name
inline constexpr RegStatus kErrorBusy = 170;            // database stayed locked by another process too long
inline constexpr RegStatus kErrorMoreData = 234;        // buffer too small; the required size is returned
inline constexpr RegStatus kErrorNoMoreItems = 259;     // enumeration index past the end
inline constexpr RegStatus kErrorRegistryCorrupt = 1015;
inline constexpr RegStatus kErrorRegistryIoFailed = 1016;
inline constexpr RegStatus kErrorKeyDeleted = 1018;     // the key behind an open handle was deleted

// Windows value type codes. Any other 32-bit code is stored and returned unchanged as well.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Longest names the registry accepts, in UTF-16 code units (as on Windows).
inline constexpr std::size_t kRegMaxKeyNameLength = 255;
inline constexpr std::size_t kRegMaxValueNameLength = 16383;

enum class RegRoot : std::uint8_t { LocalMachine, ClassesRoot, CurrentUser };

// Access bits of an open key. Read is always granted (the database files are world-readable);
// Write covers creating subkeys, setting and deleting values and deleting subkeys.
inline constexpr std::uint32_t kRegRead = 1;
inline constexpr std::uint32_t kRegWrite = 2;
inline constexpr std::uint32_t kRegReadWrite = kRegRead | kRegWrite;

enum class RegDisposition : std::uint8_t { CreatedNew, OpenedExisting };

namespace registry_detail {
struct Store;
}

// An open key. Closing (or destroying) it releases the database when no other key uses it.
// Operations on a handle whose key was deleted meanwhile give kErrorKeyDeleted.
class RegKey {
public:
    RegKey() = default;
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey();

    bool isOpen() const noexcept { return store_ != nullptr; }
    void close() noexcept;
    RegRoot root() const noexcept { return root_; }
    std::uint32_t access() const noexcept { return access_; }

private:
    friend struct RegKeyAccess;
    std::shared_ptr<registry_detail::Store> store_;
    std::int64_t id_ = 0;
    RegRoot root_ = RegRoot::LocalMachine;
    std::uint32_t access_ = 0;
};

// Numbers that size the buffers of an enumeration. Lengths of names are in UTF-16 code units
// without a terminator; the longest data is in bytes.
struct RegKeyInfo {
    std::uint32_t subKeyCount = 0;
    std::uint32_t maxSubKeyNameLength = 0;
    std::uint32_t valueCount = 0;
    std::uint32_t maxValueNameLength = 0;
    std::uint32_t maxValueDataLength = 0;
};

// Opens subKey below root or below an open key; an empty subKey opens the same key again.
// kErrorFileNotFound when a component is missing.
RegStatus regOpenKey(RegRoot root, std::string_view subKey, std::uint32_t access, RegKey& out);
RegStatus regOpenKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey& out);

// Opens subKey, creating every missing component. The disposition tells whether the last
// component was created now. Needs write access to the database (kErrorAccessDenied otherwise);
// through a parent handle, the parent must have been opened with kRegWrite.
RegStatus regCreateKey(RegRoot root, std::string_view subKey, std::uint32_t access, RegKey& out,
                       RegDisposition* disposition = nullptr);
RegStatus regCreateKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey& out,
                       RegDisposition* disposition = nullptr);

// Name of the subkey at index (0-based); kErrorNoMoreItems past the last one.
RegStatus regEnumKey(const RegKey& key, std::uint32_t index, std::string& name);

// Name, type and data of the value at index, with the buffer contract of regQueryValue for the
// data (type and data may be null; dataSize may be null only when data is null).
RegStatus regEnumValue(const RegKey& key, std::uint32_t index, std::string& name, std::uint32_t* type,
                       std::uint8_t* data, std::uint32_t* dataSize);
// The same with the data returned whole.
RegStatus regEnumValue(const RegKey& key, std::uint32_t index, std::string& name, std::uint32_t& type,
                       std::vector<std::uint8_t>& data);

// Type and data of a value ("" is the default value). Buffer contract:
// - data null, dataSize given: *dataSize = the value's size, success;
// - data given, *dataSize too small: kErrorMoreData, *dataSize = the size needed, type is set,
//   the buffer's content is unspecified;
// - otherwise the data is copied and *dataSize = its size.
// data given with dataSize null: kErrorInvalidParameter. kErrorFileNotFound when the value is missing.
RegStatus regQueryValue(const RegKey& key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* dataSize);
RegStatus regGetValue(const RegKey& key, std::string_view name, std::uint32_t& type,
                      std::vector<std::uint8_t>& data);

// Sets (creates or overwrites) a value; an overwritten value keeps its place in the enumeration.
RegStatus regSetValue(const RegKey& key, std::string_view name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size);
RegStatus regSetValue(const RegKey& key, std::string_view name, std::uint32_t type,
                      const std::vector<std::uint8_t>& data);
// REG_SZ (or REG_EXPAND_SZ) from UTF-8, written with one terminating NUL.
RegStatus regSetString(const RegKey& key, std::string_view name, std::string_view utf8,
                       std::uint32_t type = kRegSz);
RegStatus regSetMultiString(const RegKey& key, std::string_view name, const std::vector<std::string>& items);
RegStatus regSetDword(const RegKey& key, std::string_view name, std::uint32_t value);

// Typed reads beside the setters: nullopt when the value is missing, cannot be read or has another
// type. A string is REG_SZ (and REG_EXPAND_SZ unless szOnly), its text up to the first NUL; a DWORD
// has exactly 4 bytes; a list is REG_MULTI_SZ's items.
std::optional<std::string> regGetString(const RegKey& key, std::string_view name, bool szOnly = false);
std::optional<std::uint32_t> regGetDword(const RegKey& key, std::string_view name);
std::optional<std::vector<std::string>> regGetMultiString(const RegKey& key, std::string_view name);

RegStatus regDeleteValue(const RegKey& key, std::string_view name);

// Deletes subKey when it has no subkeys of its own (kErrorAccessDenied when it has, as on Windows).
RegStatus regDeleteKey(const RegKey& parent, std::string_view subKey);
RegStatus regDeleteKey(RegRoot root, std::string_view subKey);

// Deletes subKey with all its subkeys and values. With an empty subKey the key itself stays and
// only its values and subkeys are deleted. kErrorFileNotFound when subKey does not exist.
RegStatus regDeleteTree(const RegKey& parent, std::string_view subKey);
RegStatus regDeleteTree(RegRoot root, std::string_view subKey);

RegStatus regQueryInfoKey(const RegKey& key, RegKeyInfo& info);

// --- Value data helpers -----------------------------------------------------------------------

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// REG_SZ data: UTF-16LE of the text and one NUL ("abc" -> 61 00 62 00 63 00 00 00).
std::vector<std::uint8_t> regSzData(std::string_view utf8);
// REG_MULTI_SZ data: every item and its NUL, then one more NUL (an empty list is one NUL, 2 bytes).
// Items must not be empty (an empty item would end the list); empty items are skipped.
std::vector<std::uint8_t> regMultiSzData(const std::vector<std::string>& items);
std::vector<std::uint8_t> regDwordData(std::uint32_t value);
std::vector<std::uint8_t> regQwordData(std::uint64_t value);

// Text of REG_SZ / REG_EXPAND_SZ data: the UTF-16LE units up to the first NUL (or to the end; an
// odd last byte is ignored).
std::string regSzFromData(const std::uint8_t* data, std::size_t size);
std::string regSzFromData(const std::vector<std::uint8_t>& data);
// Items of REG_MULTI_SZ data, up to the first empty string or the end of the data.
std::vector<std::string> regMultiSzFromData(const std::uint8_t* data, std::size_t size);
std::vector<std::string> regMultiSzFromData(const std::vector<std::uint8_t>& data);

// --- Names ------------------------------------------------------------------------------------

// Splits "HKLM\\SOFTWARE\\x" (or HKEY_LOCAL_MACHINE, HKCR / HKEY_CLASSES_ROOT, HKCU /
// HKEY_CURRENT_USER; root names in any case) into its root and the rest. False for another root.
bool parseRegistryPath(std::string_view path, RegRoot& root, std::string& subKey);
// "HKLM" or "HKEY_LOCAL_MACHINE" etc.
std::string_view regRootName(RegRoot root, bool longForm);
// Name of a value type ("REG_SZ"); "REG_UNKNOWN" for a code without a name. regTypeFromName is the
// reverse (case-insensitive); false for an unknown name.
std::string_view regTypeName(std::uint32_t type);
bool regTypeFromName(std::string_view name, std::uint32_t& type);

// Compare two names the way the registry does (case-insensitive).
bool regNamesEqual(std::string_view a, std::string_view b);

// Short English text of a registry error code ("access denied"), for messages.
std::string_view regStatusText(RegStatus status);

// The database file that holds a root (HKCR: the same file as HKLM).
std::string registryDatabasePath(RegRoot root);

}  // namespace ostrel::system
