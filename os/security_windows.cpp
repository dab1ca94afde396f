// Security on Windows: the administrator test (IsUserAnAdmin) and the product's access lists, written
// in the security descriptor language and applied through a handle opened without following a
// reparse point (so nothing in a folder that users can write to redirects an administrator's change).
#include "os/security.h"

#include <string>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "os/wide_windows.h"

namespace ostrel::os {

namespace {

// The lists of each rule: protected (nothing inherited from above), the system and the administrators
// in full, the local service account, the users and all application packages with what the rule
// grants them. In the data folder a creator may delete what it made, nobody else's entries.
const wchar_t* sddlFor(AccessRule rule) {
    // The strings are parsed by applyToHandle. OICI makes an entry pass on to files and subfolders
    // created later, so only the folder rules carry it; the file rules leave the flags field
    // empty.
    switch (rule) {
        case AccessRule::SharedFolder:
            // The CO entry is inherit-only (IO): it grants nothing on the folder itself but
            // becomes a full-access entry for whoever creates an item in it. GW covers adding
            // files and subfolders but contains neither DELETE nor the right to delete children,
            // which is why a user can remove its own items and not those of others.
            return L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;GRGWGX;;;LS)(A;OICI;GRGWGX;;;BU)"
                   L"(A;OICI;GRGWGX;;;AC)";
        // With inheritance from above cut off, leaving out LS, BU and AC shuts them out
        // completely. Adding one of them here would also reach everything created inside, through
        // OICI.
        case AccessRule::AdministratorsOnlyFolder: return L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
        // Read and write without GX: ordinary users can change the contents but not run the file,
        // and GW gives them no right to alter this list.
        case AccessRule::SharedFile: return L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;LS)(A;;GRGW;;;BU)(A;;GRGW;;;AC)";
        // GX is needed to load a library as code. GW is missing, so the accounts that load it
        // cannot change what the others load.
        case AccessRule::DeployedLibrary:
            return L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;LS)(A;;GRGX;;;BU)(A;;GRGX;;;AC)";
    }
    // Reached only by a value without a case above. It falls back to the narrowest list, so a rule
    // added without its own case locks users out instead of letting them in.
    return L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
}

// Turns a Windows error number into text that fits inside a longer message. Code 5 on an English
// system comes back as "Access is denied." plus a line break and leaves here as "Access is
// denied"; a code without a system text becomes "error N".
std::string systemError(DWORD code) {
    wchar_t text[512];
    // IGNORE_INSERTS is required because some system texts contain placeholders such as %1 and no
    // arguments are passed for them. The size is counted in characters, not bytes. On failure n is
    // 0, which leads to the numeric fallback below.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                     static_cast<DWORD>(std::size(text)), nullptr);
    std::string message = narrow(std::wstring_view(text, n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

// The entry itself (a reparse point is opened, not followed), or null with GetLastError set.
HANDLE openEntry(const std::string& path, DWORD rights) {
    const std::wstring wide = widen(path);
    // BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. All three share modes are
    // given so that this short-lived handle does not get in the way of programs already using the
    // entry.
    HANDLE h = ::CreateFileW(wide.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; it is translated here so
    // that callers need a single test.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// A SID that cannot be built counts as no match, so a failure here can only lead to less trust.
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    alignas(8) unsigned char buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return ::CreateWellKnownSid(type, nullptr, buffer, &size) != 0 && ::EqualSid(sid, buffer) != 0;
}

// Compares with the user of the process token; a thread that impersonates another user is still
// judged by its process. Failures give false.
bool isCallersSid(PSID sid) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return false;
    // GetTokenInformation writes a TOKEN_USER followed by the SID it points to. On 64-bit that is
    // at most 16 + 68 bytes, so 512 is ample and no first call to ask for the size is needed.
    alignas(8) unsigned char buffer[512];
    DWORD size = 0;
    const bool same = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0 &&
                      ::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
    ::CloseHandle(token);
    return same;
}

// Whether the entry's owner is the system, the administrators or the caller (an administrator).
bool ownedByAdministrators(HANDLE entry) {
    // Points into the descriptor and has no storage of its own, so the comparisons must be
    // finished before LocalFree.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Needs READ_CONTROL on the handle, which both kinds of open in this code request. An owner
    // that cannot be read counts as a foreign one.
    if (::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool trusted = owner != nullptr && (isWellKnown(owner, WinBuiltinAdministratorsSid) ||
                                              isWellKnown(owner, WinLocalSystemSid) || isCallersSid(owner));
    ::LocalFree(descriptor);
    return trusted;
}

// Replaces the whole access list through the open handle, so the entry changed is the very one the
// caller has examined, whatever happens to its path meanwhile. The path serves only for messages.
AccessResult applyToHandle(HANDLE entry, AccessRule rule, const std::string& path, std::string& error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddlFor(rule), SDDL_REVISION_1, &descriptor, nullptr) ==
        0) {
        error = path + ": cannot build its access list: " + systemError(::GetLastError());
        return AccessResult::Failed;
    }
    BOOL present = FALSE, defaulted = FALSE;
    // Also a pointer into the descriptor, which therefore has to live until SetSecurityInfo has
    // returned.
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    // SetSecurityInfo receives the bare list and not the descriptor's control bits, so the P of
    // "D:P" would be lost here; the PROTECTED flag states it again. The error is the return value,
    // not GetLastError.
    const DWORD status =
        ::SetSecurityInfo(entry, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        error = path + ": cannot apply its access list: " + systemError(status);
        return AccessResult::Failed;
    }
    // The administrators become the owner where the caller may give ownership away.
    alignas(8) unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    // Changing the owner is an extra: if it is refused, the owner stays as it was and the result
    // is still Applied, because the access list is already in place.
    if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) != 0) {
        ::SetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
    }
    return AccessResult::Applied;
}

// One right for each later step: READ_CONTROL to read the owner, WRITE_DAC for the list,
// WRITE_OWNER for the new owner, FILE_READ_ATTRIBUTES for the type and link checks. If any of them
// is not granted, the open itself fails.
constexpr DWORD kApplyRights = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;

}  // namespace

// Under User Account Control an administrator's process that was not elevated gets false here.
bool isAdministrator() { return ::IsUserAnAdmin() != FALSE; }

// A user id has no meaning on Windows: ownership is checked by security identifier on the entry.
bool isAdministratorsOwner(unsigned) { return isAdministrator(); }

// Applied covers three outcomes: nothing exists at the path, the owner is accepted, or the entry
// was renamed. Only the last one fills setAsidePath, so callers tell them apart by whether it is
// empty.
AccessResult setAsideIfNotAdministrators(const std::string& path, std::string& setAsidePath, std::string& error) {
    setAsidePath.clear();
    HANDLE entry = openEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (entry == nullptr) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return AccessResult::Applied;
        error = path + ": " + systemError(err);
        return AccessResult::Failed;
    }
    const bool trusted = ownedByAdministrators(entry);
    ::CloseHandle(entry);
    if (trusted) return AccessResult::Applied;
    // MoveFileExW without MOVEFILE_REPLACE_EXISTING never overwrites, and moves a link itself.
    const std::wstring from = widen(path);
    // Tries -1, -2 and so on until a name is free. If "data.untrusted-1" exists, the first move
    // fails with an already-exists error and the second goes to "data.untrusted-2". Other errors
    // end the loop at once, since another name would not help.
    for (int n = 1; n <= 1000; ++n) {
        const std::string candidate = path + ".untrusted-" + std::to_string(n);
        if (::MoveFileExW(from.c_str(), widen(candidate).c_str(), 0) != 0) {
            setAsidePath = candidate;
            return AccessResult::Applied;
        }
        const DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
            error = path + ": cannot move it aside: " + systemError(err);
            return AccessResult::Failed;
        }
    }
    error = path + ": cannot move it aside: every name up to " + path + ".untrusted-1000 is taken";
    return AccessResult::Failed;
}

AccessResult createFolderWithAccess(const std::string& folder, AccessRule rule, std::string& error) {
    const std::wstring wide = widen(folder);
    // ERROR_ALREADY_EXISTS is accepted, but it is also what a plain file or a link of that name
    // produces, so the type is checked on the handle below.
    if (wide.empty() || (::CreateDirectoryW(wide.c_str(), nullptr) == 0 && ::GetLastError() != ERROR_ALREADY_EXISTS)) {
        error = folder + ": cannot create folder: " + systemError(::GetLastError());
        return AccessResult::Failed;
    }
    HANDLE entry = openEntry(folder, kApplyRights);
    if (entry == nullptr) {
        error = folder + ": cannot open folder: " + systemError(::GetLastError());
        return AccessResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Refused is the preset for entries of the wrong kind or owner; those branches only write the
    // message. Failed is kept for system calls that did not work.
    AccessResult result = AccessResult::Refused;
    if (::GetFileInformationByHandle(entry, &info) == 0) {
        error = folder + ": " + systemError(::GetLastError());
        result = AccessResult::Failed;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Tested before the folder bit because a link to a folder carries both bits. Junctions are
        // reparse points too and end up here.
        error = folder + " is a symbolic link";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = folder + " is not a folder";
    } else if (rule == AccessRule::AdministratorsOnlyFolder && !ownedByAdministrators(entry)) {
        // An owner may rewrite the access list of what it owns whatever the list says, so a folder
        // somebody else made beforehand is not accepted for administrators' data. The other rules
        // skip this test.
        error = folder + " is owned by someone other than the administrators";
    } else {
        result = applyToHandle(entry, rule, folder, error);
    }
    ::CloseHandle(entry);
    return result;
}

// Changes an existing file only; it creates nothing, so a missing file is reported as Failed.
AccessResult applyFileAccess(const std::string& folder, const std::string& name, AccessRule rule, std::string& error) {
    const std::string path = folder + "\\" + name;
    HANDLE entry = openEntry(path, kApplyRights);
    if (entry == nullptr) {
        error = path + ": cannot open: " + systemError(::GetLastError());
        return AccessResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    AccessResult result = AccessResult::Refused;
    if (::GetFileInformationByHandle(entry, &info) == 0) {
        error = path + ": " + systemError(::GetLastError());
        result = AccessResult::Failed;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = path + " is a symbolic link";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = path + " is not a regular file";
    } else if (info.nNumberOfLinks != 1) {
        // All hard links of a file share one security descriptor. With a count of 2, the new list
        // would also apply to the file under its other name, possibly in another folder.
        error = path + " has more than one hard link";
    } else {
        result = applyToHandle(entry, rule, path, error);
    }
    ::CloseHandle(entry);
    return result;
}

}  // namespace ostrel::os
