// The component object model basics that the processing object library and its hosts need: result
// codes, globally unique identifiers, the IUnknown base, task memory and the in-process server
// contract. These are this system's own declarations with the platform's documented values and
// layouts, so an object built here can be driven through its function tables by any caller that
// knows the platform's binary interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// On Windows the result type, its codes and the identifier structure are the platform's own (the
// codes are macros of <winerror.h>), so this header and <windows.h> share a translation unit.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Windows' headers name the identifier reference types with macros (guarded, so never defined
// again); as type names they are the same types and leave names of ours alone.
#undef REFIID
#undef REFCLSID
using REFIID = const IID&;
using REFCLSID = const CLSID&;
#endif

// Calling convention of COM methods and exports: the platform's standard call convention on 32-bit
// Windows, the default everywhere else.
#if defined(_WIN32) && !defined(_WIN64)
#define OSTREL_STDCALL __stdcall
#else
#define OSTREL_STDCALL
#endif

namespace ostrel::system {

// ---- result codes ----

// A 32-bit signed result code on every platform (the platform's `long` is 32 bits wide).
#if defined(_WIN32)
using HRESULT = ::HRESULT;
#else
using HRESULT = std::int32_t;
#endif
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using UINT32 = std::uint32_t;
using INT32 = std::int32_t;
using UINT_PTR = std::uintptr_t;
using WCHAR = char16_t;
using HANDLE = void*;

inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;

constexpr HRESULT hresultFromBits(std::uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }

#if !defined(_WIN32)
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresultFromBits(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = hresultFromBits(0x80004002u);
inline constexpr HRESULT E_POINTER = hresultFromBits(0x80004003u);
inline constexpr HRESULT E_FAIL = hresultFromBits(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = hresultFromBits(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = hresultFromBits(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = hresultFromBits(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresultFromBits(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresultFromBits(0x80040111u);
#endif

constexpr bool succeeded(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool failed(HRESULT hr) noexcept { return hr < 0; }

// A Windows error code as a result code: 0 and negative values stay, a positive code e becomes
// 0x80070000 combined with its low 16 bits.
constexpr HRESULT hresultFromWin32(std::int64_t error) noexcept {
    if (error <= 0) return static_cast<HRESULT>(error);
    return hresultFromBits(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

// ---- globally unique identifiers ----

// 16 bytes: a 32-bit, two 16-bit and eight 8-bit fields, in the platform's layout.
#if defined(_WIN32)
using GUID = ::GUID;
#else
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
#endif
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Windows' headers compare identifiers themselves.
#if !defined(_WIN32)
constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
#endif

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, hex digits of either case).
std::optional<GUID> parseGuid(std::string_view text) noexcept;

// The registry form: braces and upper-case hex digits.
std::string formatGuid(const GUID& guid);

// A result code as messages show it: "0x8000FFFF".
std::string hresultText(HRESULT hr);

// Compile-time GUID from its text form (with or without braces); ill-formed text fails to compile
// when used in a constant expression.
consteval GUID guidFromText(std::string_view text) {
    if (text.size() == 38) text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        throw "malformed GUID text";
    }
    auto hex = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw "malformed GUID text";
    };
    auto read = [&](std::size_t pos, std::size_t digits) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < digits; ++i) v = (v << 4) | hex(text[pos + i]);
        return v;
    };
    GUID g{};
    g.Data1 = static_cast<std::uint32_t>(read(0, 8));
    g.Data2 = static_cast<std::uint16_t>(read(9, 4));
    g.Data3 = static_cast<std::uint16_t>(read(14, 4));
    g.Data4[0] = static_cast<std::uint8_t>(read(19, 2));
    g.Data4[1] = static_cast<std::uint8_t>(read(21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(read(24 + 2 * static_cast<std::size_t>(i), 2));
    return g;
}

// ---- the unknown base ----

// Abstract, no data, no virtual destructor: the function table starts with exactly these three
// slots, so a C caller can use any derived interface through its table.
struct IUnknown {
    virtual HRESULT OSTREL_STDCALL QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG OSTREL_STDCALL AddRef() = 0;
    virtual ULONG OSTREL_STDCALL Release() = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT OSTREL_STDCALL CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT OSTREL_STDCALL LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown = guidFromText("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = guidFromText("{00000001-0000-0000-C000-000000000046}");

// ---- task memory ----

// Memory handed across a COM boundary: allocated by one module, freed by another. Null for a size
// the allocator cannot satisfy.
void* CoTaskMemAlloc(std::size_t bytes) noexcept;
void CoTaskMemFree(void* block) noexcept;

// ---- the in-process server contract ----

// The four exports of an in-process server, looked up by name in its library.
using DllCanUnloadNowFn = HRESULT(OSTREL_STDCALL*)();
using DllGetClassObjectFn = HRESULT(OSTREL_STDCALL*)(REFCLSID clsid, REFIID iid, void** object);
using DllRegisterServerFn = HRESULT(OSTREL_STDCALL*)();
using DllUnregisterServerFn = HRESULT(OSTREL_STDCALL*)();

inline constexpr const char* kDllCanUnloadNowName = "DllCanUnloadNow";
inline constexpr const char* kDllGetClassObjectName = "DllGetClassObject";
inline constexpr const char* kDllRegisterServerName = "DllRegisterServer";
inline constexpr const char* kDllUnregisterServerName = "DllUnregisterServer";

}  // namespace ostrel::system
