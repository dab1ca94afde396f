// Leaves the registry's wal-index as a writer does that attached to it first and died before it
// rebuilt the index: it takes the index's attach lock exclusively, empties the "-shm" file, keeps
// the lock shared (attached), announces that by creating READY_FILE, and exits after HOLD_MS without
// rebuilding anything. GONE_FILE is created just before the exit.
//   wal_index_holder SHM_FILE READY_FILE GONE_FILE HOLD_MS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The byte of the "-shm" file that SQLite's unix VFS locks to tell a wal-index in use from a stale one.
constexpr off_t kAttachLockByte = 128;

bool lockAttachByte(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kAttachLockByte;
    lock.l_len = 1;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

bool createFile(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: wal_index_holder SHM_FILE READY_FILE GONE_FILE HOLD_MS\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (!lockAttachByte(fd, F_WRLCK) || ::ftruncate(fd, 0) != 0 || !lockAttachByte(fd, F_RDLCK)) {
        std::perror("wal-index");
        return 1;
    }
    if (!createFile(argv[2])) {
        std::perror(argv[2]);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    if (!createFile(argv[3])) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
