// Libraries loaded at run time on Windows (LoadLibraryExW by full path) and the module that holds
// an address (GetModuleHandleExW and its module file name).
#include "os/dynamic_library.h"

#include "os/wide_windows.h"

namespace ostrel::os {

// The source is emptied so that only one object calls FreeLibrary for this load.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // Without this test a self-move would unload the library and then keep nothing.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

bool DynamicLibrary::open(const std::string& path, std::string* error) {
    // The library held before goes first, so a failed open leaves the object empty, and symbols
    // taken from the old library must no longer be used.
    close();
    // An empty conversion skips the load and counts as a failure. The path has to be a full one,
    // which LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires.
    const std::wstring wide = widen(path);
    // The library's own folder is searched for its dependencies, not the current directory.
    handle_ = wide.empty() ? nullptr
                           : ::LoadLibraryExW(wide.c_str(), nullptr,
                                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle_ == nullptr && error != nullptr) {
        *error = "cannot load " + path + " (error " + std::to_string(::GetLastError()) + ")";
    }
    return handle_ != nullptr;
}

void DynamicLibrary::close() noexcept {
    if (handle_ != nullptr) {
        ::FreeLibrary(static_cast<HMODULE>(handle_));
        // Clearing the handle makes a second close, such as the destructor's after an explicit
        // one, do nothing.
        handle_ = nullptr;
    }
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string modulePathOfAddress(const void* address) {
    if (address == nullptr) return {};
    HMODULE module = nullptr;
    // The address stands in for a module name, and the module's reference count stays as it was,
    // so no FreeLibrary is owed for this handle.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(address), &module) == 0) {
        return {};
    }
    wchar_t buffer[32768];
    const DWORD n = ::GetModuleFileNameW(module, buffer, static_cast<DWORD>(std::size(buffer)));
    // A path that does not fit is cut and reported with the full buffer size, so n equal to the
    // size is refused rather than returned as a shortened path.
    if (n == 0 || n >= std::size(buffer)) return {};
    return narrow(std::wstring_view(buffer, n));
}

}  // namespace ostrel::os
