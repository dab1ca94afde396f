// Appending to log files on Windows: CreateFileW with append-only access (one WriteFile per line, so
// the lines of concurrent writers never mix), never through a reparse point, only to a plain file
// with one link; a log of the writer's own only when the writer's user owns it.
#include "os/log_file.h"

#include <fcntl.h>
#include <io.h>

#include <aclapi.h>

#include "os/wide_windows.h"

namespace ostrel::os {

namespace {

// Whether the file's owner is this process's user (or the owner its new objects get, the
// administrators for an elevated process).
bool ownedByThisUser(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool same = false;
    HANDLE token = nullptr;
    if (owner != nullptr && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
        alignas(8) unsigned char buffer[512];
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0) {
            same = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
        }
        if (!same && ::GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) != 0) {
            same = ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner) != 0;
        }
        ::CloseHandle(token);
    }
    ::LocalFree(descriptor);
    return same;
}

HANDLE openLogHandle(const std::wstring& path, bool ownOnly, std::uint64_t& size) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = ::GetFileInformationByHandle(file, &info) != 0 &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                       info.nNumberOfLinks == 1 && ::GetFileType(file) == FILE_TYPE_DISK;
    if (!plain || (ownOnly && !ownedByThisUser(file))) {
        ::CloseHandle(file);
        return nullptr;
    }
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return file;
}

HANDLE openLog(const std::string& folder, const std::string& name, std::size_t rotateAtBytes, bool ownOnly) {
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) return nullptr;
    const std::wstring path = widen(folder + "\\" + name);
    std::uint64_t size = 0;
    HANDLE file = openLogHandle(path, ownOnly, size);
    if (file != nullptr && rotateAtBytes > 0 && size >= rotateAtBytes) {
        const std::wstring old = path + L".1";
        ::CloseHandle(file);
        ::MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
        file = openLogHandle(path, ownOnly, size);
    }
    return file;
}

bool appendTo(const std::string& folder, const std::string& name, const char* data, std::size_t size,
              std::size_t rotateAtBytes, bool ownOnly) {
    if (data == nullptr || size > 0x7FFFFFFF) return false;
    HANDLE file = openLog(folder, name, rotateAtBytes, ownOnly);
    if (file == nullptr) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) != 0 && written == size;
    ::CloseHandle(file);
    return ok;
}

}  // namespace

bool appendToLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size,
                     std::size_t rotateAtBytes) {
    return appendTo(folder, name, data, size, rotateAtBytes, false);
}

bool appendToOwnLogFile(const std::string& folder, const std::string& name, const char* data, std::size_t size) {
    return appendTo(folder, name, data, size, 0, true);
}

// The mode has no meaning on Windows: the file takes the folder's inherited access list.
int openLogFile(const std::string& folder, const std::string& name, std::size_t rotateAtBytes, unsigned) {
    HANDLE file = openLog(folder, name, rotateAtBytes, false);
    if (file == nullptr) return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) ::CloseHandle(file);
    return fd;
}

bool standardErrorIsAFile() {
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetFileType(error) == FILE_TYPE_DISK;
}

}  // namespace ostrel::os
