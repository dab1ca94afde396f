// Guarded views on Windows. A file that has a view mapped cannot be cut shorter there (the system
// refuses to set its length below the mapped part), so a view never faults the way a truncated
// file's view does on POSIX: guarding is a no-op and a view is never lost. remapView still replaces
// what backs a view at its address, for a block file that was replaced beside it.
#include "os/mapping_guard.h"

#include "os/wide_windows.h"

namespace ostrel::os {

bool guardView(void* view, std::size_t, bool) { return view != nullptr; }

void unguardView(void*) {}

bool viewLost(const void*) { return false; }

bool remapView(void* view, NativeHandle mapping, std::size_t size, bool readOnly) {
    if (view == nullptr || mapping == kInvalidHandle) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(mapping);
    const DWORD access = readOnly ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE;
    if (::UnmapViewOfFile(view) == 0) return false;
    // Windows has no call that replaces a view in place: the address is free between the two calls.
    // Should another thread of this process take it meanwhile, the view is gone and this says false.
    return ::MapViewOfFileEx(handle, access, 0, 0, size, view) != nullptr;
}

bool isFileAtPath(NativeHandle file, const std::string& folder, const std::string& name) {
    if (file == kInvalidHandle) return false;
    BY_HANDLE_FILE_INFORMATION held{};
    if (::GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &held) == 0) return false;
    const std::wstring path = widen(folder + "\\" + name);
    HANDLE there =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (there == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION found{};
    const bool same = ::GetFileInformationByHandle(there, &found) != 0 &&
                      found.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                      found.nFileIndexHigh == held.nFileIndexHigh && found.nFileIndexLow == held.nFileIndexLow;
    ::CloseHandle(there);
    return same;
}

}  // namespace ostrel::os
