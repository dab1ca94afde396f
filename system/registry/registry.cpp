// Registry over SQLite. One database per root file (HKLM, HKCU); HKCR resolves to HKLM\SOFTWARE\Classes.
//
// Schema: keys(id, parent, name, fold) with the root key as id 1 (parent 0, empty name), and
// vals(id, key, name, fold, type, data). Key ids are never reused (AUTOINCREMENT), so a handle of a
// deleted key never silently reaches a newer key. "fold" is the case-folded name and carries the uniqueness
// constraint, so names are case-insensitive but keep their case. Values are enumerated by id (the
// order they were first set; an upsert keeps the id), subkeys by fold.
//
// The database is in WAL mode with persistent "-wal" and "-shm" files: a dead writer's uncommitted
// frames are simply not part of any snapshot, so no reader ever has to repair anything.
//
// Ordinary users do not read the machine's database itself. SQLite's readers lock it (in WAL mode,
// bytes of the "-shm" index) and its writers wait for those locks; taking them needs nothing but
// read access, so with the database readable by everyone any user could hold up every
// administrator's write, and the audio host's start, for as long as they liked. The machine's
// database is therefore its administrators' alone (mode 0600, and its "-wal" and "-shm" files, which
// SQLite creates with the database's mode), and every change ends with its writer publishing a copy
// of the whole database, "registry-public.sqlite3" (mode 0644), through a temporary file and a
// rename while it still holds the write lock, so the copy always shows a committed state and the
// last one. Other users open that copy as immutable: SQLite takes no lock on it at all and nobody
// writes it in place, so no reader can hold anybody up; a reader notices a newer copy (another file
// at the name) at its next transaction and opens it instead. A machine database from before, still
// readable by everyone, is made private by its next writer; until a copy exists, readers read it as
// they used to.
#include "system/registry/registry.h"

#include "common/text.h"
#include "os/paths.h"
#include "system/registry/registry_names.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace ostrel::system {

namespace registry_detail {

struct Store {
    sqlite3* db = nullptr;
    bool writable = false;
    bool machine = false;     // the machine's database: its writers publish the users' copy
    bool publicCopy = false;  // a reader of that copy, reopened when a newer one is in place
    dev_t copyDevice = 0;
    ino_t copyInode = 0;
    pid_t pid = 0;
    std::string path;
    std::mutex mutex;

    ~Store() {
        // A connection inherited through fork belongs to the parent; it is abandoned, not closed.
        if (db != nullptr && pid == ::getpid()) sqlite3_close_v2(db);
    }
};

}  // namespace registry_detail

using registry_detail::Store;

struct RegKeyAccess {
    static std::shared_ptr<Store>& store(RegKey& k) { return k.store_; }
    static const std::shared_ptr<Store>& store(const RegKey& k) { return k.store_; }
    static std::int64_t id(const RegKey& k) { return k.id_; }
    static void set(RegKey& k, std::shared_ptr<Store> store, std::int64_t id, RegRoot root, std::uint32_t access) {
        k.store_ = std::move(store);
        k.id_ = id;
        k.root_ = root;
        k.access_ = access;
    }
};

namespace {

constexpr std::int64_t kRootKeyId = 1;
constexpr int kBusyTimeoutMs = 15000;
// Version 1: the tables. Version 2: the index that walks a key's values in enumeration order (an
// enumeration by index otherwise sorted all of the key's values at every step). A version 1
// database is read as it is and upgraded by its next writer.
constexpr int kFirstSchemaVersion = 1;
constexpr int kSchemaVersion = 2;

// --- Locations --------------------------------------------------------------------------------

// Creates path and its missing parents; the last one gets leafMode, parents 0755.
bool makeFolders(const std::string& path, mode_t leafMode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!makeFolders(path.substr(0, slash), 0755)) return false;
    }
    if (::mkdir(path.c_str(), leafMode) != 0 && errno != EEXIST) return false;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --- SQLite helpers ---------------------------------------------------------------------------

RegStatus fromSqlite(int rc) {
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return kErrorSuccess;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kErrorBusy;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            return kErrorAccessDenied;
        case SQLITE_NOMEM:
            return kErrorOutOfMemory;
        case SQLITE_TOOBIG:
            return kErrorInvalidParameter;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
            return kErrorRegistryCorrupt;
        default:
            return kErrorRegistryIoFailed;
    }
}

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    int prepareResult() const { return rc_; }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, std::string_view s) {
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bindBlob(int i, const std::uint8_t* data, std::uint32_t size) {
        // A zero-length blob must still be a blob, not NULL.
        if (size == 0) {
            sqlite3_bind_zeroblob(stmt_, i, 0);
        } else {
            sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT);
        }
    }
    int step() { return sqlite3_step(stmt_); }
    std::int64_t colInt(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string colText(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    const std::uint8_t* colBlob(int i) const { return static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i)); }
    std::uint32_t colBytes(int i) const { return static_cast<std::uint32_t>(sqlite3_column_bytes(stmt_, i)); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// A write transaction: BEGIN IMMEDIATE takes the write lock at once (waiting up to the busy timeout),
// so two writers never both read and then fail to upgrade. Rolled back unless committed.
class WriteTxn {
public:
    explicit WriteTxn(sqlite3* db) : db_(db) { rc_ = exec(db_, "BEGIN IMMEDIATE"); }
    ~WriteTxn() {
        if (rc_ == SQLITE_OK && !done_) exec(db_, "ROLLBACK");
    }
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    RegStatus began() const { return fromSqlite(rc_); }
    RegStatus commit() {
        const int rc = exec(db_, "COMMIT");
        if (rc == SQLITE_OK) {
            done_ = true;
            return kErrorSuccess;
        }
        return fromSqlite(rc);
    }

private:
    sqlite3* db_;
    int rc_;
    bool done_ = false;
};

// A read transaction, so that several statements see one state of the database. It takes its
// snapshot at once (reading the schema version), so that result() is SQLite's answer to the read.
class ReadTxn {
public:
    explicit ReadTxn(sqlite3* db) : db_(db) {
        rc_ = exec(db_, "BEGIN");
        open_ = rc_ == SQLITE_OK;
        if (open_) rc_ = readUserVersion();
    }
    ~ReadTxn() {
        if (open_) exec(db_, "COMMIT");
    }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    int result() const { return rc_; }
    RegStatus began() const { return fromSqlite(rc_); }
    std::int64_t userVersion() const { return userVersion_; }

private:
    int readUserVersion() {
        Stmt st(db_, "PRAGMA user_version");
        if (!st.ok()) return st.prepareResult();
        const int rc = st.step();
        if (rc != SQLITE_ROW) return rc;
        userVersion_ = st.colInt(0);
        return SQLITE_OK;
    }

    sqlite3* db_;
    int rc_;
    bool open_ = false;
    std::int64_t userVersion_ = 0;
};

// --- Opening the databases --------------------------------------------------------------------

// Opens a connection with the settings every connection needs. The unix VFS falls back to read-only
// when the file is not writable for this user.
int openConnection(const std::string& path, sqlite3*& db) {
    db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (db == nullptr) return SQLITE_NOMEM;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    int persistWal = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persistWal);
    return rc;
}

// --- The users' copy of the machine's database ---------------------------------------------------

constexpr const char* kPublicCopyName = "registry-public.sqlite3";
constexpr mode_t kPublicCopyMode = 0644;
constexpr mode_t kMachineDatabaseMode = 0600;

std::string publicCopyPath() { return os::joinPath(os::systemRoot(), kPublicCopyName); }

// A "file:" URI naming path, for the URI parameters; everything but unreserved characters and "/"
// percent-encoded.
std::string fileUri(const std::string& path) { return "file:" + percentEncode(path, "/"); }

// Opens the copy as immutable and read-only: no lock, no journal, no index files.
int openCopyConnection(const std::string& path, sqlite3*& db) {
    db = nullptr;
    const std::string uri = fileUri(path) + "?immutable=1";
    const int rc =
        sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (db == nullptr) return SQLITE_NOMEM;
    sqlite3_extended_result_codes(db, 1);
    return rc;
}

// Opens the copy now at the store's path when it is another file than the one open (a writer
// published a newer one). The open copy stays when there is no other.
void followPublicCopy(Store& s) {
    struct stat st {};
    if (::stat(s.path.c_str(), &st) != 0 || (st.st_dev == s.copyDevice && st.st_ino == s.copyInode)) return;
    sqlite3* db = nullptr;
    if (openCopyConnection(s.path, db) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return;
    }
    sqlite3_close_v2(s.db);
    s.db = db;
    s.copyDevice = st.st_dev;
    s.copyInode = st.st_ino;
}

// Writes bytes to path through a temporary file beside it and a rename. The temporary file has one
// name: its writers take turns (they hold the database's write lock), and what a killed one left
// there is simply written over by the next.
bool replaceFile(const std::string& path, const unsigned char* bytes, std::size_t size, mode_t mode) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Publishes the users' copy of a machine store's database as it is committed now. The write lock is
// held meanwhile, so that publications follow the commits in order: the copy in place is always
// that of the last commit. A failure leaves the previous copy; the next change publishes again.
void publishPublicCopy(Store& s) {
    if (!s.machine || !s.writable) return;
    WriteTxn txn(s.db);
    if (txn.began() != kErrorSuccess) return;
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(s.db, "main", &size, 0);
    if (bytes == nullptr) return;
    // The copy is a database of its own in the rollback-journal format (header bytes 18 and 19), so
    // that it is read without a WAL or its index.
    if (size >= 20) bytes[18] = bytes[19] = 1;
    replaceFile(publicCopyPath(), bytes, static_cast<std::size_t>(size), kPublicCopyMode);
    sqlite3_free(bytes);
}

// The machine's database and its "-wal" and "-shm" files made private, should they be open to
// others (a database from before the users' copy). By name, never through a descriptor: closing any
// descriptor of these files would drop the locks that this process's connections hold on them. The
// system root is the administrators' own, so the names are theirs too.
void makeMachineDatabasePrivate(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
            ::chmod(file.c_str(), kMachineDatabaseMode);
        }
    }
}

// Runs fn(txn) in a read transaction of the store's connection (of the users' copy: the newest one).
// A read-only connection that shares the wal-index ("-shm") with a writer (a reader of a machine
// database from before the users' copy) cannot rebuild that index itself: when a writer died while it
// rebuilt the index (every first writer after a quiet moment rebuilds it), or has attached and not
// yet rebuilt it, SQLite answers SQLITE_READONLY_RECOVERY. The connection is then closed, which lets
// go of the shared index, and opened again a moment later: with no writer attached SQLite reads the
// WAL itself into private memory, and a live writer rebuilds the index in its next transaction. This
// repeats until the busy timeout, as waiting for a writer's lock does.
template <typename Fn>
RegStatus withReadTxn(Store& s, Fn&& fn) {
    if (s.publicCopy) followPublicCopy(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        {
            ReadTxn txn(s.db);
            if (txn.result() == SQLITE_OK) return fn(txn);
            if (txn.result() != SQLITE_READONLY_RECOVERY || s.writable ||
                std::chrono::steady_clock::now() >= deadline)
                return txn.began();
        }
        sqlite3_close_v2(s.db);
        s.db = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (const int rc = openConnection(s.path, s.db); rc != SQLITE_OK) {
            // The handle stays (SQLite answers every later call with this error) unless there is none.
            return s.db == nullptr ? kErrorOutOfMemory : fromSqlite(rc);
        }
    }
}

// Reads the database's schema version (0 before it has one).
RegStatus readSchemaVersion(Store& s, std::int64_t& version) {
    return withReadTxn(s, [&](const ReadTxn& txn) {
        version = txn.userVersion();
        return kErrorSuccess;
    });
}

// Creates the schema of a new database, or upgrades an older one to the current version.
RegStatus createSchema(sqlite3* db, bool machine) {
    WriteTxn txn(db);
    if (RegStatus e = txn.began(); e != kErrorSuccess) return e;
    std::int64_t found = 0;
    {
        Stmt version(db, "PRAGMA user_version");
        if (!version.ok()) return fromSqlite(version.prepareResult());
        if (const int rc = version.step(); rc != SQLITE_ROW) return fromSqlite(rc);
        found = version.colInt(0);
        if (found >= kSchemaVersion) return kErrorSuccess;  // another process was faster
    }
    if (found < kFirstSchemaVersion) {
        const char* ddl =
            "CREATE TABLE IF NOT EXISTS keys("
            "  id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
            "  UNIQUE(parent, fold));"
            "CREATE TABLE IF NOT EXISTS vals("
            "  id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
            "  type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
            "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');";
        if (int rc = exec(db, ddl); rc != SQLITE_OK) return fromSqlite(rc);
        if (machine) {
            // The machine's classes key exists from the start, as on an installed system.
            if (int rc = exec(db,
                              "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(2, 1, 'SOFTWARE', 'SOFTWARE');"
                              "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(3, 2, 'Classes', 'CLASSES');");
                rc != SQLITE_OK)
                return fromSqlite(rc);
        }
    }
    if (int rc = exec(db, "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id)"); rc != SQLITE_OK) {
        return fromSqlite(rc);
    }
    char pragma[64];
    std::snprintf(pragma, sizeof pragma, "PRAGMA user_version = %d", kSchemaVersion);
    if (int rc = exec(db, pragma); rc != SQLITE_OK) return fromSqlite(rc);
    return txn.commit();
}

// Creates the database file with its mode (independent of the umask) when it does not exist.
RegStatus createDatabaseFile(const std::string& path, mode_t fileMode, mode_t folderMode) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), folderMode)) {
        return errno == EACCES || errno == EPERM || errno == EROFS ? kErrorAccessDenied : kErrorRegistryIoFailed;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd < 0) {
        if (errno == EEXIST) return kErrorSuccess;
        return errno == EACCES || errno == EPERM || errno == EROFS ? kErrorAccessDenied : kErrorRegistryIoFailed;
    }
    ::fchmod(fd, fileMode);
    ::close(fd);
    return kErrorSuccess;
}

// A store that reads the users' copy of the machine's database; kErrorFileNotFound when there is none.
RegStatus openPublicCopy(std::shared_ptr<Store>& out) {
    auto store = std::make_shared<Store>();
    store->pid = ::getpid();
    store->path = publicCopyPath();
    store->publicCopy = true;
    struct stat st {};
    if (::stat(store->path.c_str(), &st) != 0) return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
    if (!S_ISREG(st.st_mode)) return kErrorRegistryCorrupt;
    store->copyDevice = st.st_dev;
    store->copyInode = st.st_ino;
    if (const int rc = openCopyConnection(store->path, store->db); rc != SQLITE_OK) {
        const RegStatus e = fromSqlite(rc);
        return e == kErrorRegistryIoFailed ? kErrorAccessDenied : e;
    }
    std::int64_t version = 0;
    if (RegStatus e = readSchemaVersion(*store, version); e != kErrorSuccess) return e;
    if (version < kFirstSchemaVersion) return kErrorFileNotFound;
    out = std::move(store);
    return kErrorSuccess;
}

RegStatus openStore(const std::string& path, bool machine, bool forWrite, std::shared_ptr<Store>& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno == EACCES ? kErrorAccessDenied : kErrorRegistryIoFailed;
        // Readers never create the registry: without it, no key exists.
        if (!forWrite) return kErrorFileNotFound;
        if (RegStatus e = createDatabaseFile(path, machine ? kMachineDatabaseMode : 0600, machine ? 0755 : 0700);
            e != kErrorSuccess)
            return e;
    } else if (!S_ISREG(st.st_mode)) {
        return kErrorRegistryCorrupt;
    }
    // Whoever cannot write the machine's database reads the users' copy (or, before there is one, the
    // database itself as far as it may).
    if (machine && ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        if (forWrite) return kErrorAccessDenied;
        if (const RegStatus e = openPublicCopy(out); e != kErrorFileNotFound) return e;
    }

    auto store = std::make_shared<Store>();
    store->pid = ::getpid();
    store->path = path;
    store->machine = machine;
    if (const int rc = openConnection(path, store->db); rc != SQLITE_OK) {
        // Opening fails outright only when even reading is impossible.
        const RegStatus e = fromSqlite(rc);
        return e == kErrorRegistryIoFailed ? kErrorAccessDenied : e;
    }
    store->writable = sqlite3_db_readonly(store->db, "main") == 0;

    std::int64_t version = 0;
    if (RegStatus e = readSchemaVersion(*store, version); e != kErrorSuccess) return e;
    if (store->writable) {
        // Switching also rolls back a hot journal left by an earlier rollback-journal writer. The switch
        // needs the database to itself: when several processes open a new database at once, SQLite
        // answers SQLITE_BUSY at once to all but one (it skips the busy handler where waiting could
        // deadlock), so the switch is retried until the busy timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            Stmt mode(store->db, "PRAGMA journal_mode=WAL");
            const int switched = mode.ok() ? mode.step() : mode.prepareResult();
            if (switched == SQLITE_ROW) break;
            if ((switched & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
                return fromSqlite(switched);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (version < kFirstSchemaVersion && !store->writable) return forWrite ? kErrorAccessDenied : kErrorFileNotFound;
    if (version < kSchemaVersion && store->writable) {
        if (RegStatus e = createSchema(store->db, machine); e != kErrorSuccess) return e;
    }
    if (forWrite && !store->writable) return kErrorAccessDenied;
    if (machine && store->writable) {
        makeMachineDatabasePrivate(path);
        // Whatever its last writer published (or did not, when it died first), the copy is now the
        // database as it is.
        publishPublicCopy(*store);
    }
    out = std::move(store);
    return kErrorSuccess;
}

std::mutex gStoresMutex;
// Guarded by gStoresMutex. Made on first use and kept while any store lives, for whatever runs at exit.
std::map<std::string, std::weak_ptr<Store>>* gStoreCache = nullptr;

std::map<std::string, std::weak_ptr<Store>>& storeCache() {
    if (gStoreCache == nullptr) gStoreCache = new std::map<std::string, std::weak_ptr<Store>>();
    return *gStoreCache;
}

// When this copy of the registry goes away (at exit, or when a library that contains it is unloaded)
// the cache is freed if no store lives any more: an unloaded library must not leave it behind.
struct StoreCacheReaper {
    StoreCacheReaper() = default;
    StoreCacheReaper(const StoreCacheReaper&) = delete;
    StoreCacheReaper& operator=(const StoreCacheReaper&) = delete;
    ~StoreCacheReaper() {
        std::lock_guard lock(gStoresMutex);
        if (gStoreCache == nullptr) return;
        for (const auto& entry : *gStoreCache) {
            if (!entry.second.expired()) return;
        }
        delete gStoreCache;
        gStoreCache = nullptr;
    }
} gStoreCacheReaper;

bool isMachineRoot(RegRoot root) { return root != RegRoot::CurrentUser; }

RegStatus getStore(RegRoot root, bool forWrite, std::shared_ptr<Store>& out) {
    const std::string path = registryDatabasePath(root);
    std::lock_guard lock(gStoresMutex);
    auto& cache = storeCache();
    auto it = cache.find(path);
    if (it != cache.end()) {
        std::shared_ptr<Store> cached = it->second.lock();
        if (cached && cached->pid == ::getpid() && (cached->writable || !forWrite)) {
            out = std::move(cached);
            return kErrorSuccess;
        }
        if (cached && cached->pid != ::getpid()) {
            // Inherited through fork: leave the parent's connection alone, open a fresh one.
            cache.erase(it);
        }
    }
    std::shared_ptr<Store> store;
    if (RegStatus e = openStore(path, isMachineRoot(root), forWrite, store); e != kErrorSuccess) return e;
    cache[path] = store;
    out = std::move(store);
    return kErrorSuccess;
}

// --- Names and paths --------------------------------------------------------------------------

RegStatus splitKeyPath(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    if (path.empty()) return kErrorSuccess;
    if (path.front() == '\\') return kErrorBadPathname;
    if (path.back() == '\\') path.remove_suffix(1);  // one trailing separator is tolerated
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('\\', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty()) return kErrorBadPathname;
        if (part.find('\0') != std::string_view::npos || !registry_names::isValidUtf8(part)) return kErrorBadPathname;
        if (os::wideCharCount(part) > kRegMaxKeyNameLength) return kErrorInvalidParameter;
        parts.push_back(part);
        start = end + 1;
    }
    return kErrorSuccess;
}

RegStatus checkValueName(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || !registry_names::isValidUtf8(name)) return kErrorInvalidParameter;
    if (os::wideCharCount(name) > kRegMaxValueNameLength) return kErrorInvalidParameter;
    return kErrorSuccess;
}

// The key path inside the database for a root: HKCR lives below HKLM\SOFTWARE\Classes.
void prefixForRoot(RegRoot root, std::vector<std::string_view>& parts) {
    if (root == RegRoot::ClassesRoot) {
        parts.insert(parts.begin(), {std::string_view("SOFTWARE"), std::string_view("Classes")});
    }
}

bool keyExists(sqlite3* db, std::int64_t id, RegStatus& err) {
    Stmt st(db, "SELECT 1 FROM keys WHERE id = ?1");
    if (!st.ok()) {
        err = fromSqlite(st.prepareResult());
        return false;
    }
    st.bind(1, id);
    const int rc = st.step();
    err = rc == SQLITE_ROW || rc == SQLITE_DONE ? kErrorSuccess : fromSqlite(rc);
    return rc == SQLITE_ROW;
}

// kErrorSuccess when the key behind a handle still exists.
RegStatus checkAlive(sqlite3* db, std::int64_t id) {
    RegStatus err = kErrorSuccess;
    if (keyExists(db, id, err)) return kErrorSuccess;
    return err != kErrorSuccess ? err : kErrorKeyDeleted;
}

RegStatus findChild(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t& child) {
    Stmt st(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    if (!st.ok()) return fromSqlite(st.prepareResult());
    st.bind(1, parent);
    const std::string fold = registry_names::foldName(name);
    st.bind(2, fold);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
        child = st.colInt(0);
        return kErrorSuccess;
    }
    return rc == SQLITE_DONE ? kErrorFileNotFound : fromSqlite(rc);
}

RegStatus walk(sqlite3* db, std::int64_t from, const std::vector<std::string_view>& parts, std::int64_t& id) {
    id = from;
    for (const auto part : parts) {
        if (RegStatus e = findChild(db, id, part, id); e != kErrorSuccess) return e;
    }
    return kErrorSuccess;
}

RegStatus insertChild(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t& child) {
    Stmt st(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    if (!st.ok()) return fromSqlite(st.prepareResult());
    st.bind(1, parent);
    st.bind(2, name);
    const std::string fold = registry_names::foldName(name);
    st.bind(3, fold);
    const int rc = st.step();
    if (rc != SQLITE_DONE) return fromSqlite(rc);
    child = sqlite3_last_insert_rowid(db);
    return kErrorSuccess;
}

// Finds or creates every component below `from`; tells whether the last one was created.
RegStatus walkCreate(sqlite3* db, std::int64_t from, const std::vector<std::string_view>& parts, std::int64_t& id,
                     bool& createdLast) {
    id = from;
    createdLast = false;
    for (const auto part : parts) {
        std::int64_t next = 0;
        RegStatus e = findChild(db, id, part, next);
        if (e == kErrorFileNotFound) {
            e = insertChild(db, id, part, next);
            createdLast = true;
        } else {
            createdLast = false;
        }
        if (e != kErrorSuccess) return e;
        id = next;
    }
    return kErrorSuccess;
}

RegStatus checkAccessBits(std::uint32_t access) {
    return (access & ~kRegReadWrite) != 0 ? kErrorInvalidParameter : kErrorSuccess;
}

// Deletes the values of `id` and every key below it; the key `id` itself too unless keepTop.
RegStatus deleteSubtree(sqlite3* db, std::int64_t id, bool keepTop) {
    const char* delVals =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM vals WHERE key IN (SELECT id FROM sub)";
    const char* delKeys =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
        "DELETE FROM keys WHERE id IN (SELECT id FROM sub) AND id <> ?2";
    for (const char* sql : {delVals, delKeys}) {
        Stmt st(db, sql);
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        if (sql == delKeys) st.bind(2, keepTop ? id : std::int64_t{0});
        if (int rc = st.step(); rc != SQLITE_DONE) return fromSqlite(rc);
    }
    return kErrorSuccess;
}

// The store and the id of the key a root stands for (HKCR: HKLM\SOFTWARE\Classes, found at call time).
struct Base {
    std::shared_ptr<Store> store;
    std::int64_t id = kRootKeyId;
    RegRoot root = RegRoot::LocalMachine;
    std::vector<std::string_view> prefix;  // path from id to the named base (HKCR from a root)
};

RegStatus rootBase(RegRoot root, bool forWrite, Base& base) {
    if (RegStatus e = getStore(root, forWrite, base.store); e != kErrorSuccess) return e;
    base.id = kRootKeyId;
    base.root = root;
    base.prefix.clear();
    prefixForRoot(root, base.prefix);
    return kErrorSuccess;
}

RegStatus handleBase(const RegKey& key, bool needWrite, Base& base) {
    const auto& store = RegKeyAccess::store(key);
    if (!store || store->pid != ::getpid()) return kErrorInvalidHandle;
    if (needWrite && (key.access() & kRegWrite) == 0) return kErrorAccessDenied;
    base.store = store;
    base.id = RegKeyAccess::id(key);
    base.root = key.root();
    base.prefix.clear();
    return kErrorSuccess;
}

// Takes the store's lock and a transaction (a write transaction when write), checks that the base key
// still exists and runs fn(db); a write transaction is committed when fn succeeds.
template <typename Fn>
RegStatus inTransaction(const Base& base, bool write, Fn&& fn) {
    if (write && !base.store->writable) return kErrorAccessDenied;
    Store& s = *base.store;
    std::lock_guard lock(s.mutex);
    if (write) {
        WriteTxn txn(s.db);
        if (RegStatus e = txn.began(); e != kErrorSuccess) return e;
        if (RegStatus e = checkAlive(s.db, base.id); e != kErrorSuccess) return e;
        if (RegStatus e = fn(s.db); e != kErrorSuccess) return e;
        if (RegStatus e = txn.commit(); e != kErrorSuccess) return e;
        publishPublicCopy(s);
        return kErrorSuccess;
    }
    return withReadTxn(s, [&](const ReadTxn&) {
        if (RegStatus e = checkAlive(s.db, base.id); e != kErrorSuccess) return e;
        return fn(s.db);
    });
}

// The same for the key path subKey below base: fn(db, parts, pathEmpty) gets the components from the
// base key (with the HKCR prefix) and whether subKey named the base itself.
template <typename Fn>
RegStatus atPath(const Base& base, std::string_view subKey, bool write, Fn&& fn) {
    std::vector<std::string_view> parts;
    if (RegStatus e = splitKeyPath(subKey, parts); e != kErrorSuccess) return e;
    const bool pathEmpty = parts.empty();
    parts.insert(parts.begin(), base.prefix.begin(), base.prefix.end());
    return inTransaction(base, write, [&](sqlite3* db) { return fn(db, parts, pathEmpty); });
}

RegStatus openFrom(const Base& base, std::string_view subKey, std::uint32_t access, RegKey& out) {
    if (RegStatus e = checkAccessBits(access); e != kErrorSuccess) return e;
    if ((access & kRegWrite) != 0 && !base.store->writable) return kErrorAccessDenied;
    return atPath(base, subKey, false, [&](sqlite3* db, const std::vector<std::string_view>& parts, bool) {
        std::int64_t id = 0;
        if (RegStatus e = walk(db, base.id, parts, id); e != kErrorSuccess) return e;
        RegKeyAccess::set(out, base.store, id, base.root, access == 0 ? kRegRead : access);
        return kErrorSuccess;
    });
}

RegStatus createFrom(const Base& base, std::string_view subKey, std::uint32_t access, RegKey& out,
                     RegDisposition* disposition) {
    if (RegStatus e = checkAccessBits(access); e != kErrorSuccess) return e;
    std::int64_t id = 0;
    bool created = false;
    const RegStatus e = atPath(base, subKey, true, [&](sqlite3* db, const std::vector<std::string_view>& parts, bool) {
        return walkCreate(db, base.id, parts, id, created);
    });
    if (e != kErrorSuccess) return e;  // nothing was committed
    RegKeyAccess::set(out, base.store, id, base.root, access == 0 ? kRegRead : access);
    if (disposition != nullptr) *disposition = created ? RegDisposition::CreatedNew : RegDisposition::OpenedExisting;
    return kErrorSuccess;
}

// Deletes subKey below base: the whole tree, or the key alone when it has no subkeys.
RegStatus deleteFrom(const Base& base, std::string_view subKey, bool tree, bool baseIsRoot) {
    return atPath(base, subKey, true, [&](sqlite3* db, const std::vector<std::string_view>& parts, bool pathEmpty) {
        std::int64_t id = 0;
        if (RegStatus e = walk(db, base.id, parts, id); e != kErrorSuccess) return e;
        // An empty path empties the key but keeps it; a root key is never deleted itself.
        if (tree) return deleteSubtree(db, id, pathEmpty || id == kRootKeyId);
        if (id == kRootKeyId || (pathEmpty && baseIsRoot)) return kErrorAccessDenied;
        Stmt st(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        const int rc = st.step();
        if (rc == SQLITE_ROW) return kErrorAccessDenied;
        if (rc != SQLITE_DONE) return fromSqlite(rc);
        return deleteSubtree(db, id, false);
    });
}

RegStatus copyOut(const std::uint8_t* src, std::uint32_t size, std::uint8_t* data, std::uint32_t* dataSize) {
    if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
    if (dataSize == nullptr) return kErrorSuccess;
    if (data == nullptr) {
        *dataSize = size;
        return kErrorSuccess;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return kErrorMoreData;
    }
    if (size > 0) std::memcpy(data, src, size);
    *dataSize = size;
    return kErrorSuccess;
}

// Runs fn(base) for a root or for an open handle.
template <typename Fn>
RegStatus fromRoot(RegRoot root, bool forWrite, Fn&& fn) {
    Base base;
    if (RegStatus e = rootBase(root, forWrite, base); e != kErrorSuccess) return e;
    return fn(base);
}

template <typename Fn>
RegStatus fromHandle(const RegKey& key, bool needWrite, Fn&& fn) {
    Base base;
    if (RegStatus e = handleBase(key, needWrite, base); e != kErrorSuccess) return e;
    return fn(base);
}

// Runs fn(db, id) in a read transaction on the key of a live handle.
template <typename Fn>
RegStatus readKey(const RegKey& key, Fn&& fn) {
    return fromHandle(key, false, [&](const Base& base) {
        return inTransaction(base, false, [&](sqlite3* db) { return fn(db, base.id); });
    });
}

// Runs fn(db, id) in a write transaction on the key of a live handle opened for writing; commits
// when fn succeeds.
template <typename Fn>
RegStatus writeKey(const RegKey& key, Fn&& fn) {
    return fromHandle(key, true, [&](const Base& base) {
        return inTransaction(base, true, [&](sqlite3* db) { return fn(db, base.id); });
    });
}

// Runs fn(stmt) on the row at index of a query of the key's children (sql binds the key id as ?1 and
// the index as ?2); kErrorNoMoreItems past the end.
template <typename Fn>
RegStatus rowAt(const RegKey& key, const char* sql, std::uint32_t index, Fn&& fn) {
    return readKey(key, [&](sqlite3* db, std::int64_t id) {
        Stmt st(db, sql);
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        st.bind(2, static_cast<std::int64_t>(index));
        const int rc = st.step();
        if (rc == SQLITE_DONE) return kErrorNoMoreItems;
        if (rc != SQLITE_ROW) return fromSqlite(rc);
        return fn(st);
    });
}

// Runs fn(stmt) on the row (name, type, data) of the value at index; kErrorNoMoreItems past the end.
template <typename Fn>
RegStatus valueAt(const RegKey& key, std::uint32_t index, Fn&& fn) {
    return rowAt(key, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2", index, fn);
}

// Runs fn(stmt) on the row (type, data) of value `name`; kErrorFileNotFound when it is missing.
template <typename Fn>
RegStatus valueNamed(const RegKey& key, std::string_view name, Fn&& fn) {
    // A name that cannot be stored cannot exist either.
    if (checkValueName(name) != kErrorSuccess) return kErrorFileNotFound;
    return readKey(key, [&](sqlite3* db, std::int64_t id) {
        Stmt st(db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        const std::string fold = registry_names::foldName(name);
        st.bind(2, fold);
        const int rc = st.step();
        if (rc == SQLITE_DONE) return kErrorFileNotFound;
        if (rc != SQLITE_ROW) return fromSqlite(rc);
        return fn(st);
    });
}

}  // namespace

// --- Keys -------------------------------------------------------------------------------------

RegStatus regOpenKey(RegRoot root, std::string_view subKey, std::uint32_t access, RegKey& out) {
    Base base;
    if (RegStatus e = rootBase(root, (access & kRegWrite) != 0, base); e != kErrorSuccess) return e;
    return openFrom(base, subKey, access, out);
}

RegStatus regOpenKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey& out) {
    Base base;
    if (RegStatus e = handleBase(parent, false, base); e != kErrorSuccess) return e;
    if ((access & kRegWrite) != 0 && !base.store->writable) {
        // The parent was opened for reading only; try to get a writable connection for the child.
        if (RegStatus e = getStore(parent.root(), true, base.store); e != kErrorSuccess) return e;
    }
    return openFrom(base, subKey, access, out);
}

RegStatus regCreateKey(RegRoot root, std::string_view subKey, std::uint32_t access, RegKey& out,
                       RegDisposition* disposition) {
    return fromRoot(root, true, [&](const Base& base) { return createFrom(base, subKey, access, out, disposition); });
}

RegStatus regCreateKey(const RegKey& parent, std::string_view subKey, std::uint32_t access, RegKey& out,
                       RegDisposition* disposition) {
    return fromHandle(parent, true, [&](const Base& base) { return createFrom(base, subKey, access, out, disposition); });
}

RegStatus regEnumKey(const RegKey& key, std::uint32_t index, std::string& name) {
    return rowAt(key, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2", index, [&](Stmt& st) {
        name = st.colText(0);
        return kErrorSuccess;
    });
}

RegStatus regDeleteKey(const RegKey& parent, std::string_view subKey) {
    return fromHandle(parent, true, [&](const Base& base) { return deleteFrom(base, subKey, false, false); });
}

RegStatus regDeleteKey(RegRoot root, std::string_view subKey) {
    return fromRoot(root, true, [&](const Base& base) { return deleteFrom(base, subKey, false, true); });
}

RegStatus regDeleteTree(const RegKey& parent, std::string_view subKey) {
    return fromHandle(parent, true, [&](const Base& base) { return deleteFrom(base, subKey, true, false); });
}

RegStatus regDeleteTree(RegRoot root, std::string_view subKey) {
    return fromRoot(root, true, [&](const Base& base) { return deleteFrom(base, subKey, true, true); });
}

RegStatus regQueryInfoKey(const RegKey& key, RegKeyInfo& info) {
    return readKey(key, [&](sqlite3* db, std::int64_t id) {
        RegKeyInfo result;
        {
            Stmt st(db, "SELECT name FROM keys WHERE parent = ?1");
            if (!st.ok()) return fromSqlite(st.prepareResult());
            st.bind(1, id);
            int rc;
            while ((rc = st.step()) == SQLITE_ROW) {
                ++result.subKeyCount;
                const auto len = static_cast<std::uint32_t>(os::wideCharCount(st.colText(0)));
                result.maxSubKeyNameLength = std::max(result.maxSubKeyNameLength, len);
            }
            if (rc != SQLITE_DONE) return fromSqlite(rc);
        }
        Stmt st(db, "SELECT name, length(data) FROM vals WHERE key = ?1");
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            ++result.valueCount;
            const auto len = static_cast<std::uint32_t>(os::wideCharCount(st.colText(0)));
            result.maxValueNameLength = std::max(result.maxValueNameLength, len);
            result.maxValueDataLength = std::max(result.maxValueDataLength, static_cast<std::uint32_t>(st.colInt(1)));
        }
        if (rc != SQLITE_DONE) return fromSqlite(rc);
        info = result;
        return kErrorSuccess;
    });
}

// --- Values -----------------------------------------------------------------------------------

RegStatus regEnumValue(const RegKey& key, std::uint32_t index, std::string& name, std::uint32_t* type,
                       std::uint8_t* data, std::uint32_t* dataSize) {
    if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
    return valueAt(key, index, [&](Stmt& st) {
        name = st.colText(0);
        if (type != nullptr) *type = static_cast<std::uint32_t>(st.colInt(1));
        return copyOut(st.colBlob(2), st.colBytes(2), data, dataSize);
    });
}

RegStatus regEnumValue(const RegKey& key, std::uint32_t index, std::string& name, std::uint32_t& type,
                       std::vector<std::uint8_t>& data) {
    return valueAt(key, index, [&](Stmt& st) {
        name = st.colText(0);
        type = static_cast<std::uint32_t>(st.colInt(1));
        const std::uint8_t* blob = st.colBlob(2);
        data.assign(blob, blob + st.colBytes(2));
        return kErrorSuccess;
    });
}

RegStatus regQueryValue(const RegKey& key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* dataSize) {
    if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
    return valueNamed(key, name, [&](Stmt& st) {
        if (type != nullptr) *type = static_cast<std::uint32_t>(st.colInt(0));
        return copyOut(st.colBlob(1), st.colBytes(1), data, dataSize);
    });
}

RegStatus regGetValue(const RegKey& key, std::string_view name, std::uint32_t& type, std::vector<std::uint8_t>& data) {
    return valueNamed(key, name, [&](Stmt& st) {
        type = static_cast<std::uint32_t>(st.colInt(0));
        const std::uint8_t* blob = st.colBlob(1);
        data.assign(blob, blob + st.colBytes(1));
        return kErrorSuccess;
    });
}

RegStatus regSetValue(const RegKey& key, std::string_view name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) {
    if (data == nullptr && size != 0) return kErrorInvalidParameter;
    if (RegStatus e = checkValueName(name); e != kErrorSuccess) return e;
    return writeKey(key, [&](sqlite3* db, std::int64_t id) {
        // The upsert keeps the row id (the enumeration position) and the name's first spelling.
        Stmt st(db,
                "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        st.bind(2, name);
        const std::string fold = registry_names::foldName(name);
        st.bind(3, fold);
        st.bind(4, static_cast<std::int64_t>(type));
        st.bindBlob(5, data, size);
        const int rc = st.step();
        return rc == SQLITE_DONE ? kErrorSuccess : fromSqlite(rc);
    });
}

RegStatus regSetValue(const RegKey& key, std::string_view name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    if (data.size() > UINT32_MAX) return kErrorInvalidParameter;
    return regSetValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
}

RegStatus regSetString(const RegKey& key, std::string_view name, std::string_view utf8, std::uint32_t type) {
    return regSetValue(key, name, type, regSzData(utf8));
}

RegStatus regSetMultiString(const RegKey& key, std::string_view name, const std::vector<std::string>& items) {
    return regSetValue(key, name, kRegMultiSz, regMultiSzData(items));
}

RegStatus regSetDword(const RegKey& key, std::string_view name, std::uint32_t value) {
    return regSetValue(key, name, kRegDword, regDwordData(value));
}

RegStatus regDeleteValue(const RegKey& key, std::string_view name) {
    if (checkValueName(name) != kErrorSuccess) return kErrorFileNotFound;
    return writeKey(key, [&](sqlite3* db, std::int64_t id) {
        Stmt st(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        if (!st.ok()) return fromSqlite(st.prepareResult());
        st.bind(1, id);
        const std::string fold = registry_names::foldName(name);
        st.bind(2, fold);
        if (int rc = st.step(); rc != SQLITE_DONE) return fromSqlite(rc);
        return sqlite3_changes(db) == 0 ? kErrorFileNotFound : kErrorSuccess;
    });
}

// --- Locations --------------------------------------------------------------------------------

std::string registryDatabasePath(RegRoot root) {
    if (root == RegRoot::CurrentUser) {
        // The user's own folder of the product in the roaming application data folder.
        return os::joinPath(os::joinPath(os::roamingAppDataFolder(), "OSTRELPRO"), "registry_user.sqlite3");
    }
    return os::joinPath(os::systemRoot(), "registry.sqlite3");
}

}  // namespace ostrel::system
