// What the registry does alike on every platform: moving and closing a key, value data encodings
// (UTF-16LE strings, multi-strings, little-endian numbers), name folding and
// the names of roots and value types.
#include "system/registry/registry.h"
#include "system/registry/registry_names.h"

#include <array>

namespace ostrel::system {

// A key's handle moves and closes the same way on every platform: what it holds (the database and
// row on Linux, the key handle on Windows) is the platform's Store, released with the last reference.
RegKey::RegKey(RegKey&& other) noexcept
    : store_(std::move(other.store_)), id_(other.id_), root_(other.root_), access_(other.access_) {
    // Moving the shared_ptr already emptied other.store_, so other.isOpen() is false; clearing the
    // row id and access bits leaves it in the state close() gives. root_ stays as it was.
    other.id_ = 0;
    other.access_ = 0;
}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
    // Without this check a self-assignment would zero id_ and access_ while the store stays
    // attached, leaving an open handle that names no key.
    if (this != &other) {
        // Assigning over an open handle drops its old store reference here, so no close() is
        // needed first.
        store_ = std::move(other.store_);
        id_ = other.id_;
        root_ = other.root_;
        access_ = other.access_;
        other.id_ = 0;
        other.access_ = 0;
    }
    return *this;
}

RegKey::~RegKey() = default;

// May be called on a closed handle. root() keeps its last value afterwards, so isOpen() is the
// test for a usable key.
void RegKey::close() noexcept {
    store_.reset();
    id_ = 0;
    access_ = 0;
}

namespace {

// U+FFFD is also a legal character in input, so a decoder result equal to it does not prove an
// error; decodeUtf8 reports errors through its valid flag instead.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; invalid sequences give U+FFFD and advance one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool* valid = nullptr) {
    // The caller guarantees i < s.size(); the loops here test that before each call.
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto fail = [&]() {
        ++i;
        // The flag is only ever cleared, so the caller must start it at true.
        if (valid != nullptr) *valid = false;
        return kReplacement;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte fixes the sequence length and gives the top bits of cp; min is the smallest
    // code point that needs that length.
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte without a lead (0x80-0xBF) or a byte from 0xF8 up lands here.
        return fail();
    }
    // A sequence cut off by the end of the text stops here, which keeps s[i + k] below in range.
    if (i + len > s.size()) return fail();
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // i still points at the lead byte, so only that byte is replaced: E2 41 42 gives U+FFFD,
        // then "A" and "B" survive.
        if ((b & 0xC0) != 0x80) return fail();
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 AF would give 0x2F, below min 0x80), values above Unicode's range
    // and encoded surrogates. utf8ToUtf16 relies on never getting a surrogate from here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
    i += len;
    return cp;
}

// Does no checking of its own: callers pass code points already cleared of surrogates. Example:
// 0x416 becomes D0 96.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Maps one code point to one code point and returns anything outside the listed ranges unchanged.
// foldName builds on it, so changing a range changes which names regNamesEqual treats as the same.
char32_t upper(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0x80) return c;
    // 0xF7 is the division sign, not a letter; subtracting 0x20 would turn it into the
    // multiplication sign 0xD7.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;  // Latin-1 letters
    // The capital of this letter lies outside Latin-1, so the fixed offset cannot reach it.
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: mostly pairs of upper (even) and lower (odd), shifted by one in 0x139-0x148
        // and 0x179-0x17E.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
        // These have no partner under the even/odd rule; 0x131, for one, would otherwise fold to
        // 0x130, a different letter.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? c - 1 : c;
    }
    // 0x3C2 is left out because 0x3A2, where the offset would lead, is not a letter.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 0x20;  // Greek
    // Both small sigmas, 0x3C2 and 0x3C3, end at 0x3A3, so names that differ only in the sigma
    // form compare equal.
    if (c == 0x3C2) return 0x3A3;                                 // final sigma
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// Splits units by shifting, so the low byte comes first whatever the host's byte order. No
// terminator is written; callers append their own.
void putUtf16le(std::vector<std::uint8_t>& out, std::u16string_view units) {
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

}  // namespace

namespace registry_names {

bool isValidUtf8(std::string_view s) {
    bool valid = true;
    // Stops at the first bad sequence. Empty text counts as valid, and so does an embedded NUL.
    for (std::size_t i = 0; i < s.size() && valid;) decodeUtf8(s, i, &valid);
    return valid;
}

// The result is meant for comparing, not for showing. Malformed bytes each become U+FFFD, so
// different malformed names can fold alike; isValidUtf8 detects such names.
std::string foldName(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) appendUtf8(out, upper(decodeUtf8(utf8, i)));
    return out;
}

}  // namespace registry_names

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Each UTF-16 unit comes from at least one input byte, so this reservation is always enough.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = decodeUtf8(utf8, i);
        if (cp >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, giving D83D
            // and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        // The bounds test must come before utf16[i + 1] is read; a high surrogate at the very end
        // falls through to the replacement branch.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            // Reverses the split in utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra step of i then skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // unpaired surrogate
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Empty text still yields the two terminator bytes. A NUL inside the text is written as it stands,
// and regSzFromData will stop there when reading back.
std::vector<std::uint8_t> regSzData(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    putUtf16le(out, utf8ToUtf16(utf8));
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Example: {"a", "b"} becomes 61 00 00 00 62 00 00 00 00 00.
std::vector<std::uint8_t> regMultiSzData(const std::vector<std::string>& items) {
    std::vector<std::uint8_t> out;
    for (const auto& item : items) {
        if (item.empty()) continue;
        putUtf16le(out, utf8ToUtf16(item));
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> regDwordData(std::uint32_t value) {
    std::vector<std::uint8_t> out(4);
    // Shifting fixes the byte order independently of the host: 0x12345678 is stored as 78 56 34
    // 12. regGetDword reassembles it the same way.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

std::vector<std::uint8_t> regQwordData(std::uint64_t value) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

namespace {

// Builds units byte by byte, so data needs no alignment and the host's byte order does not matter.
std::u16string unitsOf(const std::uint8_t* data, std::size_t size) {
    std::u16string units;
    // An empty vector's data() may be null, so null is treated as no units.
    if (data == nullptr) return units;
    units.reserve(size / 2);
    // Testing i + 1 drops an odd last byte instead of reading past the end.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return units;
}

}  // namespace

std::string regSzFromData(const std::uint8_t* data, std::size_t size) {
    std::u16string units = unitsOf(data, size);
    const auto nul = units.find(u'\0');
    // Without a terminator the whole data is the text; with one, whatever follows it is dropped.
    if (nul != std::u16string::npos) units.resize(nul);
    return utf16ToUtf8(units);
}

std::string regSzFromData(const std::vector<std::uint8_t>& data) { return regSzFromData(data.data(), data.size()); }

std::vector<std::string> regMultiSzFromData(const std::uint8_t* data, std::size_t size) {
    const std::u16string units = unitsOf(data, size);
    std::vector<std::string> items;
    std::size_t pos = 0;
    // pos is at the start of an item on each pass, so a NUL found there is an empty string and
    // ends the list.
    while (pos < units.size() && units[pos] != u'\0') {
        std::size_t end = units.find(u'\0', pos);
        // A last item without its NUL runs to the end of the data; pos then becomes size + 1 and
        // the loop stops.
        if (end == std::u16string::npos) end = units.size();
        items.push_back(utf16ToUtf8(std::u16string_view(units).substr(pos, end - pos)));
        pos = end + 1;
    }
    return items;
}

std::vector<std::string> regMultiSzFromData(const std::vector<std::uint8_t>& data) {
    return regMultiSzFromData(data.data(), data.size());
}

// --- Names ------------------------------------------------------------------------------------

namespace {

struct RootName {
    RegRoot root;
    std::string_view shortName;
    std::string_view longName;
};

// Serves both parseRegistryPath and regRootName. A new root needs a row here and a larger array
// count, or its name comes back empty.
constexpr std::array<RootName, 3> kRootNames{{
    {RegRoot::LocalMachine, "HKLM", "HKEY_LOCAL_MACHINE"},
    {RegRoot::ClassesRoot, "HKCR", "HKEY_CLASSES_ROOT"},
    {RegRoot::CurrentUser, "HKCU", "HKEY_CURRENT_USER"},
}};

struct TypeName {
    std::uint32_t type;
    std::string_view name;
};

// Read in both directions, so each name listed here converts back to its code. "REG_UNKNOWN" is
// not in the table and regTypeFromName refuses it.
constexpr std::array<TypeName, 9> kTypeNames{{
    {kRegNone, "REG_NONE"},
    {kRegSz, "REG_SZ"},
    {kRegExpandSz, "REG_EXPAND_SZ"},
    {kRegBinary, "REG_BINARY"},
    {kRegDword, "REG_DWORD"},
    {kRegDwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {kRegLink, "REG_LINK"},
    {kRegMultiSz, "REG_MULTI_SZ"},
    {kRegQword, "REG_QWORD"},
}};

// Folds ASCII letters only, which is enough for the ASCII names in the two tables; other bytes
// must match exactly.
bool asciiEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 0x20);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 0x20);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// On failure root and subKey are left untouched. The rest of the path is not checked here: a
// doubled backslash after the root name leaves a subKey that starts with one.
bool parseRegistryPath(std::string_view path, RegRoot& root, std::string& subKey) {
    const auto sep = path.find('\\');
    const std::string_view head = path.substr(0, sep);
    for (const auto& r : kRootNames) {
        if (asciiEqualNoCase(head, r.shortName) || asciiEqualNoCase(head, r.longName)) {
            root = r.root;
            // Without a separator, sep + 1 would wrap to 0 and return the root name itself as the
            // subkey, hence the explicit empty string.
            subKey = sep == std::string_view::npos ? std::string() : std::string(path.substr(sep + 1));
            return true;
        }
    }
    return false;
}

std::string_view regRootName(RegRoot root, bool longForm) {
    for (const auto& r : kRootNames) {
        if (r.root == root) return longForm ? r.longName : r.shortName;
    }
    return "";
}

std::string_view regTypeName(std::uint32_t type) {
    for (const auto& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    return "REG_UNKNOWN";
}

bool regTypeFromName(std::string_view name, std::uint32_t& type) {
    for (const auto& t : kTypeNames) {
        if (asciiEqualNoCase(name, t.name)) {
            type = t.type;
            return true;
        }
    }
    return false;
}

std::string_view regStatusText(RegStatus status) {
    switch (status) {
        case kErrorSuccess: return "success";
        case kErrorFileNotFound: return "not found";
        case kErrorAccessDenied: return "access denied";
        case kErrorInvalidHandle: return "key handle not open";
        case kErrorOutOfMemory: return "out of memory";
        case kErrorInvalidParameter: return "invalid parameter";
        case kErrorBadPathname: return "invalid key path";
        case kErrorBusy: return "registry busy (locked by another process)";
        case kErrorMoreData: return "buffer too small";
        case kErrorNoMoreItems: return "no more items";
        case kErrorRegistryCorrupt: return "registry database corrupt or not a registry";
        case kErrorRegistryIoFailed: return "registry database input/output failed";
        case kErrorKeyDeleted: return "key was deleted";
        default: return "registry error";
    }
}

bool regNamesEqual(std::string_view a, std::string_view b) {
    return registry_names::foldName(a) == registry_names::foldName(b);
}

// Every failure collapses to nullopt; call regGetValue directly when the status code matters.
std::optional<std::string> regGetString(const RegKey& key, std::string_view name, bool szOnly) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (regGetValue(key, name, type, data) != kErrorSuccess) return std::nullopt;
    if (type != kRegSz && (szOnly || type != kRegExpandSz)) return std::nullopt;
    return regSzFromData(data);
}

std::optional<std::uint32_t> regGetDword(const RegKey& key, std::string_view name) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The size test guards the four indexed reads below.
    if (regGetValue(key, name, type, data) != kErrorSuccess || type != kRegDword || data.size() != 4) {
        return std::nullopt;
    }
    // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
    // sign bit.
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

std::optional<std::vector<std::string>> regGetMultiString(const RegKey& key, std::string_view name) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (regGetValue(key, name, type, data) != kErrorSuccess || type != kRegMultiSz) return std::nullopt;
    // A stored empty list gives an empty vector, which is distinct from nullopt.
    return regMultiSzFromData(data);
}

}  // namespace ostrel::system
