// Security: the administrator test and the access rules of the product data folder, its
// administrators-only subfolders and the shared-state file. How the rules map to POSIX modes is
// described in os/security.md.
#pragma once

#include <string>

namespace ostrel::os {

// Effective uid 0, or the owner of the system root.
bool isAdministrator();

enum class AccessRule {
    // Full access for the system and administrators; read, write, traverse for every user. Nobody
    // but the owner may delete or rename another user's entries.
    SharedFolder,
    // Full access for the system and administrators only.
    AdministratorsOnlyFolder,
    // Full access for the system and administrators; read and write for every user.
    SharedFile,
    // Full access for the system and administrators; read and execute for every user.
    DeployedLibrary,
};

enum class AccessResult {
    Applied,
    Failed,   // the rule could not be applied (no rights, the folder could not be made ...)
    Refused,  // the object is unsafe to touch: a symbolic link, not the expected kind of object, more
              // than one hard link, or (for an administrators-only folder) owned by someone else,
              // which is never adopted
};

// Whether uid is an administrator's: root, the caller (who is an administrator when it asks) or the
// owner of the system root.
bool isAdministratorsOwner(unsigned uid);

// When something exists at path that an administrator did not create (owned by anyone else), moves
// that entry aside, unopened and unfollowed, to the first free name "<path>.untrusted-N" beside it,
// so that a fresh one can be made; nothing inside it is read or trusted. Applied with setAsidePath
// empty when there was nothing to move, Applied with setAsidePath set when it was moved, Failed with
// error naming the path otherwise.
AccessResult setAsideIfNotAdministrators(const std::string& path, std::string& setAsidePath, std::string& error);

// Creates folder when it is missing and applies rule to it; the caller becomes its owner when it
// may change owners. Never follows a symbolic link in the folder's last component. On anything but
// Applied, error names the folder and what was wrong.
AccessResult createFolderWithAccess(const std::string& folder, AccessRule rule, std::string& error);

// Applies rule to the existing file folder/name; the caller becomes its owner when it may change
// owners. Neither the folder's last component nor the file is followed when it is a symbolic link;
// a file with more than one hard link or that is not a regular file is refused.
AccessResult applyFileAccess(const std::string& folder, const std::string& name, AccessRule rule,
                             std::string& error);

}  // namespace ostrel::os
