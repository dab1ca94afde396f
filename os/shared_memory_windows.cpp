// Files and shared memory on Windows: files opened with CreateFileW (never through a reparse point,
// a file opened for writing must be a plain file with one link), their mappings with
// CreateFileMappingW, named mappings in the session namespace created with CreateFileMappingW over
// the paging file and opened with OpenFileMappingA, views with MapViewOfFile.
#include "os/shared_memory.h"

#include <string>

#include "os/wide_windows.h"

namespace ostrel::os {

namespace {

HANDLE toHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
// CreateFileW reports failure as INVALID_HANDLE_VALUE and the mapping calls as null. Both become
// kInvalidHandle, so the rest of the code has one value to test.
NativeHandle fromHandle(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<NativeHandle>(h);
}

// A sharing violation, where another program holds the file open without sharing it, is reported
// as AccessDenied although the caller's rights may be sufficient. Codes without a case become
// Other and keep their number for describeFileError.
FileError classify(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY: return FileError::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION: return FileError::AccessDenied;
        case ERROR_CANT_ACCESS_FILE:
        case ERROR_CANT_RESOLVE_FILENAME: return FileError::SymbolicLink;
        default: return FileError::Other;
    }
}

FileResult failure(FileError error, DWORD code) { return FileResult{kInvalidHandle, error, static_cast<int>(code)}; }

bool isReparsePoint(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass for a reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

FileResult openFileInFolder(const std::string& folder, const std::string& name, FileAccess access,
                            FileDisposition disposition) {
    // Both slashes separate path components on Windows. The colon is excluded because
    // "state:extra" would open an alternate data stream of the file "state".
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) {
        return failure(FileError::NotFound, ERROR_FILE_NOT_FOUND);
    }
    const std::wstring wideFolder = widen(folder);
    // With an empty folder the path below would become "\name", which is the root of the current
    // drive.
    if (wideFolder.empty()) return failure(FileError::NotFound, ERROR_PATH_NOT_FOUND);
    // The folder needs its own test because FILE_FLAG_OPEN_REPARSE_POINT acts only on the last
    // component of a path, which is the file.
    if (isReparsePoint(wideFolder)) return failure(FileError::SymbolicLink, ERROR_CANT_ACCESS_FILE);
    const std::wstring path = wideFolder + L"\\" + widen(name);
    const DWORD rights = access == FileAccess::ReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // Sharing for read, write and delete lets several processes keep the same file open.
    // OPEN_REPARSE_POINT opens a link as itself, so the checks below see the link and not its
    // target.
    HANDLE file = ::CreateFileW(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition == FileDisposition::OpenAlways ? OPEN_ALWAYS : OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return failure(classify(err), err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) == 0) {
        // Saved before CloseHandle, which may overwrite the last error.
        const DWORD err = ::GetLastError();
        ::CloseHandle(file);
        return failure(FileError::Other, err);
    }
    // The checks only note a reason, so that the handle is closed in one place for all of them.
    // These refusals carry code 0 because no system call failed.
    FileError refused = FileError::None;
    // Comes first because a link to a folder has the directory bit as well and would otherwise be
    // called not a regular file.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refused = FileError::SymbolicLink;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(file) != FILE_TYPE_DISK) {
        refused = FileError::NotRegularFile;
    } else if (access == FileAccess::ReadWrite && info.nNumberOfLinks != 1) {
        // Applies to writing only; a file with several links can still be opened for reading.
        refused = FileError::MultipleLinks;
    }
    if (refused != FileError::None) {
        ::CloseHandle(file);
        return failure(refused, 0);
    }
    return FileResult{fromHandle(file), FileError::None, 0};
}

std::string describeFileError(FileError error, int code) {
    switch (error) {
        case FileError::None: return "no error";
        case FileError::NotFound: return "does not exist";
        case FileError::AccessDenied: return "access denied";
        case FileError::SymbolicLink: return "is a symbolic link";
        case FileError::NotRegularFile: return "is not a regular file";
        case FileError::MultipleLinks: return "has more than one hard link";
        case FileError::Other: break;
    }
    wchar_t text[512];
    // failure() stored the DWORD as an int; the cast back gives the original number, including
    // values above 0x7FFFFFFF. IGNORE_INSERTS is needed since no arguments are supplied for
    // placeholders in the text.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(code), 0, text, static_cast<DWORD>(std::size(text)), nullptr);
    std::string message = narrow(std::wstring_view(text, n));
    // System texts end with a full stop and a line break, which would look wrong inside a longer
    // message.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) message = "error " + std::to_string(code);
    return "cannot be opened: " + message;
}

void closeFile(NativeHandle file) {
    if (file != kInvalidHandle) ::CloseHandle(toHandle(file));
}

// On failure size keeps its old value, so callers must look at the result first.
bool fileSize(NativeHandle file, std::uint64_t& size) {
    LARGE_INTEGER value{};
    if (file == kInvalidHandle || ::GetFileSizeEx(toHandle(file), &value) == 0) return false;
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

// Sets the length without using or moving the file pointer. Windows refuses to cut a file below a
// part that is still mapped, so views and mappings have to be closed before shrinking.
bool setFileSize(NativeHandle file, std::uint64_t size) {
    if (file == kInvalidHandle) return false;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(toHandle(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

NativeHandle createFileMapping(NativeHandle file) {
    if (file == kInvalidHandle) return kInvalidHandle;
    // A file opened read-only can only be mapped for reading.
    HANDLE mapping = ::CreateFileMappingW(toHandle(file), nullptr, PAGE_READWRITE, 0, 0, nullptr);
    // Tried when the read-write mapping is refused. The two zeros as size mean the file's current
    // length, and an empty file cannot be mapped, so setFileSize has to come first for a new file.
    // Views of this second kind must be requested with readOnly.
    if (mapping == nullptr) mapping = ::CreateFileMappingW(toHandle(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    return fromHandle(mapping);
}

// A new named mapping gets the creator's default security: readable and writable by its creator.
NativeHandle createNamedMapping(std::string_view name, std::size_t size) {
    const std::wstring wide = widen(name);
    if (wide.empty() || size == 0) return kInvalidHandle;
    // Widened to 64 bits first, because shifting a 32-bit size_t by 32 is undefined. The size is
    // passed in two halves: 5 GiB is 0x140000000, giving 1 for the high half and 0x40000000 for
    // the low one.
    const auto bytes = static_cast<std::uint64_t>(size);
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), wide.c_str());
    return fromHandle(mapping);
}

NativeHandle openNamedMapping(std::string_view name, std::size_t size, bool readOnly) {
    const std::string text(name);
    // Size 0 has to be refused here: MapViewOfFile takes it as "up to the end of the mapping", so
    // the probe below would succeed and prove nothing.
    if (text.empty() || size == 0) return kInvalidHandle;
    // The access asked for here limits later views: a handle opened with readOnly cannot give a
    // writable view in mapView.
    HANDLE mapping = ::OpenFileMappingA(readOnly ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE, FALSE, text.c_str());
    if (mapping == nullptr) return kInvalidHandle;
    // The mapping must hold at least size bytes: a view of that size proves it.
    void* probe = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    // Windows refuses a view that reaches beyond the mapping, so a null probe is how a mapping
    // that is too small shows itself.
    if (probe == nullptr) {
        ::CloseHandle(mapping);
        return kInvalidHandle;
    }
    ::UnmapViewOfFile(probe);
    return fromHandle(mapping);
}

// The object goes away by itself with its last handle.
void closeNamedMapping(NativeHandle mapping, std::string_view) { closeFileMapping(mapping); }

void closeFileMapping(NativeHandle mapping) {
    if (mapping != kInvalidHandle) ::CloseHandle(toHandle(mapping));
}

// Nothing removes a named object on Windows but its holders closing it.
void removeNamedMapping(std::string_view) {}

bool namedMappingExists(std::string_view name) {
    const std::string text(name);
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, text.c_str());
    // Access denied means that the object exists but its security keeps this caller out, so the
    // answer is still true.
    if (mapping == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    ::CloseHandle(mapping);
    return true;
}

void* mapView(NativeHandle mapping, std::size_t size, bool readOnly) {
    // Without this test, size 0 would map the whole object instead of failing.
    if (mapping == kInvalidHandle || size == 0) return nullptr;
    return ::MapViewOfFile(toHandle(mapping), readOnly ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
}

void unmapView(void* view, std::size_t) {
    // Windows finds the extent of a view from its start address, so the size is not needed, but
    // the pointer must be exactly the one mapView returned.
    if (view != nullptr) ::UnmapViewOfFile(view);
}

}  // namespace ostrel::os
