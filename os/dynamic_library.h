// Loading code libraries at run time and finding the file a piece of code was loaded from.
#pragma once

#include <string>

namespace ostrel::os {

// A loaded library; unloaded when closed or destroyed (the system keeps it while other users hold it).
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // Loads the library at path (its own dependencies resolved at once); on failure error says why.
    bool open(const std::string& path, std::string* error = nullptr);
    void close() noexcept;
    bool isOpen() const noexcept { return handle_ != nullptr; }

    // Address of an exported symbol, or nullptr.
    void* symbol(const char* name) const noexcept;

private:
    void* handle_ = nullptr;
};

// Full path of the library or program file that contains address, empty when unknown.
std::string modulePathOfAddress(const void* address);

}  // namespace ostrel::os
