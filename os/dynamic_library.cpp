#include "os/dynamic_library.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>

namespace ostrel::os {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

bool DynamicLibrary::open(const std::string& path, std::string* error) {
    close();
    // Local symbols: a library's internals never bind to another library's copies of the same names.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr && error != nullptr) {
        const char* why = ::dlerror();
        *error = why != nullptr ? why : ("cannot load " + path);
    }
    return handle_ != nullptr;
}

void DynamicLibrary::close() noexcept {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

std::string modulePathOfAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    if (path.empty()) return {};
    // The loader reports the name it was given; make it absolute so that others can load it from anywhere.
    if (path.front() != '/') {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) return {};
        path = resolved;
    }
    return path;
}

}  // namespace ostrel::os
