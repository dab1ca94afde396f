#include "system/services/services.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "os/descriptor.h"
#include "system/audio/audio_stream_protocol.h"
#include "os/log_file.h"
#include "os/paths.h"
#include "system/registry/registry.h"
#include "os/security.h"

extern char** environ;

namespace ostrel::system {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopping service gets between SIGTERM and SIGKILL, and how long the kill may take.
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// How long the first start of a new machine's audio service may take to become ready.
constexpr auto kProvisionStartWait = std::chrono::seconds(5);
// Services that depend on each other deeper than this are taken for a cycle.
constexpr int kMaxDependencyDepth = 16;
// Bytes of one entry of the dependents buffer besides its name: two text pointers and the status.
constexpr std::uint32_t kDependentEntryFixedBytes = 48;

bool validServiceName(std::string_view name) {
    if (name.empty() || name.size() > kRegMaxKeyNameLength) return false;
    for (char c : name) {
        if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return name != "." && name != "..";
}

std::string serviceKeyPath(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

std::string servicesFolder() { return os::joinPath(os::systemRoot(), "services"); }

// The program and arguments of a command line: tokens separated by spaces, a token in double quotes
// may hold spaces.
std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string token;
        if (line[i] == '"') {
            const std::size_t end = line.find('"', i + 1);
            token = std::string(line.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
            i = end == std::string_view::npos ? line.size() : end + 1;
        } else {
            const std::size_t end = line.find(' ', i);
            token = std::string(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            i = end == std::string_view::npos ? line.size() : end;
        }
        out.push_back(std::move(token));
    }
    return out;
}

struct Declaration {
    std::vector<std::string> command;  // program, then its arguments
    std::vector<std::string> dependOn;
    std::string readyFile;  // in the system root; empty when the process running is enough
};

// A file name of the system root: one component, nothing that leads elsewhere.
bool validReadyFile(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Reads the declaration of a service; the key's own spelling of the name goes to canonicalName.
ServiceError readDeclaration(std::string_view name, Declaration& out, std::string* canonicalName = nullptr) {
    if (!validServiceName(name)) return kServiceErrorDoesNotExist;
    RegKey key;
    if (regOpenKey(RegRoot::LocalMachine, serviceKeyPath(name), kRegRead, key) != kErrorSuccess) {
        return kServiceErrorDoesNotExist;
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (regGetValue(key, "ImagePath", type, data) != kErrorSuccess || (type != kRegSz && type != kRegExpandSz)) {
        return kServiceErrorDoesNotExist;
    }
    out.command = splitCommandLine(regSzFromData(data));
    if (out.command.empty()) return kServiceErrorDoesNotExist;
    out.dependOn.clear();
    if (regGetValue(key, "DependOnService", type, data) == kErrorSuccess && type == kRegMultiSz) {
        out.dependOn = regMultiSzFromData(data);
    }
    out.readyFile.clear();
    if (regGetValue(key, "ReadyFile", type, data) == kErrorSuccess && type == kRegSz) {
        out.readyFile = regSzFromData(data);
        if (!validReadyFile(out.readyFile)) return kServiceErrorDoesNotExist;
    }
    if (canonicalName != nullptr) {
        *canonicalName = std::string(name);
        // The name as the key spells it, found among its siblings.
        RegKey all;
        if (regOpenKey(RegRoot::LocalMachine, kServicesKey, kRegRead, all) == kErrorSuccess) {
            std::string sub;
            for (std::uint32_t i = 0; regEnumKey(all, i, sub) == kErrorSuccess; ++i) {
                if (regNamesEqual(sub, name)) {
                    *canonicalName = sub;
                    break;
                }
            }
        }
    }
    return kServiceOk;
}

// The file a path names with every link resolved; the path itself when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return path;
    return buffer;
}

std::string baseName(const std::string& path) {
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Field 3 (state) and field 22 (start time in clock ticks) of /proc/<pid>/stat.
bool readProcessStat(pid_t pid, char& state, unsigned long long& startTime) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');  // the program name may hold spaces and parentheses
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 3) state = field.empty() ? '?' : field[0];
        if (index == 22) {
            startTime = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

// Whether the process pid, started at startTime, is alive and runs image.
bool isServiceProcess(pid_t pid, unsigned long long startTime, const std::string& image) {
    if (pid <= 1) return false;
    char state = '?';
    unsigned long long started = 0;
    if (!readProcessStat(pid, state, started)) return false;
    if (state == 'Z' || state == 'X' || started != startTime) return false;
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, PATH_MAX);
    if (n > 0) {
        std::string exe(buffer, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";  // the image was replaced while it runs
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
            exe.resize(exe.size() - deleted.size());
        }
        return exe == resolvedPath(image);
    }
    if (errno != EACCES && errno != EPERM) return false;
    // Another user's process: its program name (at most 15 characters) is all that is visible.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return !name.empty() && name == baseName(resolvedPath(image)).substr(0, 15);
}

struct PidRecord {
    pid_t pid = 0;
    unsigned long long startTime = 0;
};

// The first line "<pid> <start time>" of a file of the services folder, and what follows it.
bool readRecordFile(const std::string& path, PidRecord& out, std::string* rest = nullptr) {
    ssize_t n = 0;
    char buffer[4096] = {};
    {
        const os::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return false;
        n = ::read(fd.get(), buffer, sizeof buffer - 1);
    }
    if (n <= 0) return false;
    long long pid = 0;
    unsigned long long started = 0;
    if (std::sscanf(buffer, "%lld %llu", &pid, &started) != 2 || pid <= 1 || pid > INT_MAX) return false;
    out.pid = static_cast<pid_t>(pid);
    out.startTime = started;
    if (rest != nullptr) {
        const char* line = std::strchr(buffer, '\n');
        *rest = line != nullptr ? std::string(line + 1) : std::string();
    }
    return true;
}

bool readPidFile(std::string_view name, PidRecord& out) { return readRecordFile(servicePidFilePath(name), out); }

bool ensureServicesFolder() {
    const std::string folder = servicesFolder();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// Writes a file of the services folder through a temporary file and a rename, so a reader never
// sees half of it.
bool writeServiceFile(const std::string& target, const std::string& text) {
    const std::string temp = target + ".tmp" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    os::Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    const bool written =
        ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool writePidFile(std::string_view name, const PidRecord& record) {
    return writeServiceFile(servicePidFilePath(name),
                            std::to_string(record.pid) + " " + std::to_string(record.startTime) + "\n");
}

// Serialises start and stop of one service across processes; released when destroyed.
class ControlLock {
public:
    explicit ControlLock(std::string_view name) {
        if (!ensureServicesFolder()) return;
        const std::string path = os::joinPath(servicesFolder(), std::string(name) + ".lock");
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) fd_.reset();
    }
    bool held() const { return fd_.valid(); }

private:
    os::Descriptor fd_;
};

// The running process of a service, when there is one.
bool runningProcess(std::string_view name, const Declaration& decl, PidRecord& record) {
    return readPidFile(name, record) && isServiceProcess(record.pid, record.startTime, decl.command[0]);
}

ServiceStatus statusOf(std::string_view name, const Declaration& decl) {
    PidRecord record;
    if (!runningProcess(name, decl, record)) return {};
    const bool ready = decl.readyFile.empty() || os::pathExists(os::joinPath(os::systemRoot(), decl.readyFile));
    return {ready ? kServiceRunning : kServiceStartPending, static_cast<std::uint32_t>(record.pid)};
}

// The environment of a service: this one's, with the system root spelled out so that the service
// sees the same machine even when the root was found by default.
std::vector<std::string> serviceEnvironment() {
    std::vector<std::string> env;
    const std::string root = "OSTREL_SYSTEM_ROOT=" + os::systemRoot();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "OSTREL_SYSTEM_ROOT=", 19) != 0) env.emplace_back(*e);
    }
    env.push_back(root);
    return env;
}

// Starts the image as a daemon: a new session, standard input from /dev/null, output appended to
// "<name>.log" beside the pid file (begun anew past kLogRotateBytes), every other descriptor
// closed. Returns once exec succeeded.
ServiceError launchDaemon(std::string_view name, const Declaration& decl, PidRecord& started) {
    const std::string& program = decl.command[0];
    if (program.empty() || program[0] != '/' || ::access(program.c_str(), X_OK) != 0) {
        return kServiceErrorFileNotFound;
    }
    std::vector<std::string> env = serviceEnvironment();
    std::vector<char*> argv, envp;
    for (const std::string& a : decl.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // A log grown past its size is kept as "<name>.log.1" and the service begins a new one.
    os::Descriptor log(os::openLogFile(servicesFolder(), std::string(name) + ".log", os::kLogRotateBytes, 0644));
    os::Descriptor devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipeEnds[2];
    if (!log.valid() || !devNull.valid() || ::pipe2(pipeEnds, O_CLOEXEC) != 0) return kServiceErrorStartFailed;
    os::Descriptor reportRead(pipeEnds[0]);
    os::Descriptor reportWrite(pipeEnds[1]);
    const pid_t child = ::fork();
    if (child < 0) return kServiceErrorStartFailed;
    if (child == 0) {
        // Only async-signal-safe calls from here on (the child ends by _exit or exec, so no owner's
        // destructor runs in it).
        reportRead.reset();
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon != 0) {
            const std::int32_t id = static_cast<std::int32_t>(daemon);
            const ssize_t ignored = ::write(reportWrite.get(), &id, sizeof id);
            (void)ignored;
            ::_exit(daemon < 0 ? 1 : 0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::dup2(devNull.get(), 0);
        ::dup2(log.get(), 1);
        ::dup2(log.get(), 2);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the report pipe closes at exec as well
        if (::chdir("/") == 0) ::execve(argv[0], argv.data(), envp.data());
        const std::int32_t err = errno;
        const ssize_t ignored = ::write(reportWrite.get(), &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    reportWrite.reset();
    log.reset();
    devNull.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::int32_t daemon = -1, execError = 0;
    const bool gotPid = os::readFully(reportRead.get(), &daemon, sizeof daemon);
    const bool failedExec = gotPid && os::readFully(reportRead.get(), &execError, sizeof execError);
    reportRead.reset();
    if (!gotPid || daemon <= 0) return kServiceErrorStartFailed;
    if (failedExec) return execError == ENOENT ? kServiceErrorFileNotFound : kServiceErrorStartFailed;
    char state = '?';
    if (!readProcessStat(daemon, state, started.startTime)) return kServiceErrorStartFailed;  // died at once
    started.pid = daemon;
    return kServiceOk;
}

ServiceError startByName(std::string_view name, int depth);

ServiceError startDeclared(const std::string& name, const Declaration& decl, int depth) {
    for (const std::string& dependency : decl.dependOn) {
        const ServiceError e = startByName(dependency, depth + 1);
        if (e == kServiceErrorCircularDependency) return e;
        if (e != kServiceOk && e != kServiceErrorAlreadyRunning) return kServiceErrorDependencyFailed;
    }
    ControlLock lock(name);
    if (!lock.held()) return kServiceErrorStartFailed;
    PidRecord record;
    if (runningProcess(name, decl, record)) return kServiceErrorAlreadyRunning;
    // What a previous run left would report the new one ready before it is.
    if (!decl.readyFile.empty()) ::unlink(os::joinPath(os::systemRoot(), decl.readyFile).c_str());
    const ServiceError e = launchDaemon(name, decl, record);
    if (e != kServiceOk) return e;
    if (!writePidFile(name, record)) {
        ::kill(record.pid, SIGKILL);  // a service nobody could find again must not keep running
        return kServiceErrorStartFailed;
    }
    return kServiceOk;
}

ServiceError startByName(std::string_view name, int depth) {
    if (depth > kMaxDependencyDepth) return kServiceErrorCircularDependency;
    Declaration decl;
    std::string canonical;
    if (const ServiceError e = readDeclaration(name, decl, &canonical); e != kServiceOk) return e;
    return startDeclared(canonical, decl, depth);
}

// Active services that depend on name, directly or through others, each after its own dependents
// (the order in which they can be stopped).
void collectDependents(std::string_view name, std::vector<DependentService>& out, int depth) {
    if (depth > kMaxDependencyDepth) return;
    RegKey all;
    if (regOpenKey(RegRoot::LocalMachine, kServicesKey, kRegRead, all) != kErrorSuccess) return;
    std::string sub;
    for (std::uint32_t i = 0; regEnumKey(all, i, sub) == kErrorSuccess; ++i) {
        if (regNamesEqual(sub, name)) continue;
        Declaration decl;
        if (readDeclaration(sub, decl) != kServiceOk) continue;
        bool depends = false;
        for (const std::string& d : decl.dependOn) depends = depends || regNamesEqual(d, name);
        if (!depends) continue;
        const ServiceStatus status = statusOf(sub, decl);
        if (status.state == kServiceStopped) continue;
        collectDependents(sub, out, depth + 1);
        bool known = false;
        for (const DependentService& d : out) known = known || regNamesEqual(d.name, sub);
        if (!known) out.push_back({sub, status});
    }
}

bool waitUntilGone(const PidRecord& record, const std::string& image, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (!isServiceProcess(record.pid, record.startTime, image)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStopPoll);
    }
}

}  // namespace

std::string servicePidFilePath(std::string_view name) {
    return os::joinPath(servicesFolder(), std::string(name) + ".pid");
}

std::uint32_t dependentEntryBytes(std::string_view name) {
    return kDependentEntryFixedBytes + 2 * static_cast<std::uint32_t>(os::wideCharCount(name) + 1);
}

ServiceError declareService(std::string_view name, std::string_view imagePath,
                            const std::vector<std::string>& dependOnService) {
    if (!validServiceName(name)) return kServiceErrorDoesNotExist;
    RegKey key;
    if (RegStatus e = regCreateKey(RegRoot::LocalMachine, serviceKeyPath(name), kRegReadWrite, key); e != kErrorSuccess) {
        return e;
    }
    if (RegStatus e = regSetString(key, "ImagePath", imagePath, kRegExpandSz); e != kErrorSuccess) return e;
    if (dependOnService.empty()) {
        const RegStatus e = regDeleteValue(key, "DependOnService");
        if (e != kErrorSuccess && e != kErrorFileNotFound) return e;
        return kServiceOk;
    }
    return regSetMultiString(key, "DependOnService", dependOnService);
}

ServiceError openService(std::string_view name, std::uint32_t access, ServiceHandle& out) {
    out = ServiceHandle{};
    if ((access & (kServiceStart | kServiceStop)) != 0 && !os::isAdministrator()) return kServiceErrorAccessDenied;
    Declaration decl;
    std::string canonical;
    if (const ServiceError e = readDeclaration(name, decl, &canonical); e != kServiceOk) return e;
    out.name = canonical;
    out.access = access;
    return kServiceOk;
}

// A new machine: the audio service is the audio host installed beside the programs, ready once its
// socket is there (it registers the endpoints before), and like every machine's audio service it
// runs from the start.
bool provisionAudioService() {
    Declaration existing;
    if (readDeclaration(kAudioServiceName, existing) == kServiceOk) {
        resumeInterruptedRestart(kAudioServiceName);
        return true;
    }
    if (!os::isAdministrator()) return false;
    std::string image = os::joinPath(os::exeDirectory(), kAudioEngineExecutableName);
    if (image.find(' ') != std::string::npos) image = "\"" + image + "\"";
    if (declareService(kAudioServiceName, image, {}) != kServiceOk) return false;
    RegKey key;
    if (regOpenKey(RegRoot::LocalMachine, serviceKeyPath(kAudioServiceName), kRegReadWrite, key) != kErrorSuccess ||
        regSetString(key, "ReadyFile", audio_protocol::kSocketName) != kErrorSuccess) {
        return false;
    }
    Declaration decl;
    if (readDeclaration(kAudioServiceName, decl) != kServiceOk) return false;
    if (startDeclared(kAudioServiceName, decl, 0) == kServiceOk) {
        const auto deadline = Clock::now() + kProvisionStartWait;
        while (statusOf(kAudioServiceName, decl).state == kServiceStartPending && Clock::now() < deadline) {
            std::this_thread::sleep_for(kStopPoll);
        }
    }
    return true;
}

void closeService(ServiceHandle& handle) noexcept { handle = ServiceHandle{}; }

ServiceError queryServiceStatus(const ServiceHandle& service, ServiceStatus& status) {
    if (!service.isOpen()) return kServiceErrorInvalidHandle;
    if ((service.access & kServiceQueryStatus) == 0) return kServiceErrorAccessDenied;
    Declaration decl;
    if (const ServiceError e = readDeclaration(service.name, decl); e != kServiceOk) return e;
    status = statusOf(service.name, decl);
    return kServiceOk;
}

ServiceError startService(const ServiceHandle& service) {
    if (!service.isOpen()) return kServiceErrorInvalidHandle;
    if ((service.access & kServiceStart) == 0) return kServiceErrorAccessDenied;
    return startByName(service.name, 0);
}

ServiceError stopService(const ServiceHandle& service) {
    if (!service.isOpen()) return kServiceErrorInvalidHandle;
    if ((service.access & kServiceStop) == 0) return kServiceErrorAccessDenied;
    Declaration decl;
    if (const ServiceError e = readDeclaration(service.name, decl); e != kServiceOk) return e;
    ControlLock lock(service.name);
    if (!lock.held()) return kServiceErrorAccessDenied;
    PidRecord record;
    if (!runningProcess(service.name, decl, record)) {
        ::unlink(servicePidFilePath(service.name).c_str());  // stale: names no process of this service
        return kServiceErrorNotActive;
    }
    std::vector<DependentService> dependents;
    collectDependents(service.name, dependents, 0);
    if (!dependents.empty()) return kServiceErrorDependentsRunning;
    ::kill(record.pid, SIGTERM);
    if (!waitUntilGone(record, decl.command[0], kStopGrace)) {
        ::kill(record.pid, SIGKILL);
        if (!waitUntilGone(record, decl.command[0], kKillWait)) return kServiceErrorRequestTimeout;
    }
    ::unlink(servicePidFilePath(service.name).c_str());
    return kServiceOk;
}

// --- Restart markers ----------------------------------------------------------------------------

namespace {

constexpr auto kMarkerLockWait = std::chrono::seconds(10);

bool sameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Opens the marker at path and locks it, until the file locked is the one at path (a resumer may
// remove it meanwhile). -1 when the lock is not had within wait, or (create false) when there is none.
os::Descriptor lockMarker(const std::string& path, bool create, Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // The administrators' alone: another user's lock on it would pass for a live restarter.
        os::Descriptor fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
        if (!fd.valid()) return {};
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !os::isAdministratorsOwner(st.st_uid) ||
            ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)) {
            return {};
        }
        bool locked = false;
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(kStopPoll);
        }
        if (locked && sameFile(fd.get(), path)) return fd;
        if (!locked) return {};
    }
}

std::vector<std::string> markerNames(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0 && text.size() < 65536) {
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (validServiceName(line)) names.push_back(line);
    }
    return names;
}

void startNamed(const std::string& name) {
    ServiceHandle h;
    if (openService(name, kServiceStart | kServiceQueryStatus, h) == kServiceOk) startService(h);
}

}  // namespace

std::string RestartMarker::path(std::string_view name) {
    return os::joinPath(servicesFolder(), std::string(name) + ".restart");
}

RestartMarker::~RestartMarker() = default;

ServiceError RestartMarker::begin(std::string_view name) {
    finish();
    if (!validServiceName(name)) return kServiceErrorDoesNotExist;
    if (!os::isAdministrator()) return kServiceErrorAccessDenied;
    if (!ensureServicesFolder()) return kServiceErrorAccessDenied;
    fd_ = lockMarker(path(name), true, kMarkerLockWait);
    if (!fd_.valid()) return kServiceErrorAccessDenied;
    name_ = std::string(name);
    // What a killed process left in it (and nobody resumed yet) is started again with this restart.
    names_ = markerNames(fd_.get());
    names_.erase(std::remove_if(names_.begin(), names_.end(), [&](const std::string& n) { return regNamesEqual(n, name); }),
                 names_.end());
    names_.insert(names_.begin(), name_);
    return write() ? kServiceOk : kServiceErrorAccessDenied;
}

ServiceError RestartMarker::add(const std::vector<std::string>& alsoStopped) {
    if (!fd_.valid()) return kServiceErrorInvalidHandle;
    for (const std::string& n : alsoStopped) {
        const bool known =
            std::any_of(names_.begin(), names_.end(), [&](const std::string& have) { return regNamesEqual(have, n); });
        if (!known && validServiceName(n)) names_.push_back(n);
    }
    return write() ? kServiceOk : kServiceErrorAccessDenied;
}

bool RestartMarker::write() {
    std::string text;
    for (const std::string& n : names_) text += n + "\n";
    return ::ftruncate(fd_.get(), 0) == 0 &&
           ::pwrite(fd_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ::fsync(fd_.get()) == 0;
}

void RestartMarker::finish() noexcept {
    if (!fd_.valid()) return;
    ::unlink(path(name_).c_str());  // still holding the lock: nobody resumes it meanwhile
    fd_.reset();
    names_.clear();
}

bool resumeInterruptedRestart(std::string_view name) {
    if (!validServiceName(name) || !os::isAdministrator()) return false;
    const std::string file = RestartMarker::path(name);
    // Its writer holds the lock while it lives: a lock had at once means it is gone.
    os::Descriptor fd = lockMarker(file, false, Clock::duration::zero());
    if (!fd.valid()) return false;
    std::vector<std::string> names = markerNames(fd.get());
    if (names.empty()) names.push_back(std::string(name));
    ServiceHandle service;
    ServiceError started = openService(name, kServiceStart | kServiceQueryStatus, service);
    if (started == kServiceOk) started = startService(service);
    // As at a machine's first start: the commands that follow find it serving.
    const auto deadline = Clock::now() + kProvisionStartWait;
    ServiceStatus status;
    while (started == kServiceOk && queryServiceStatus(service, status) == kServiceOk &&
           status.state == kServiceStartPending && Clock::now() < deadline) {
        std::this_thread::sleep_for(kStopPoll);
    }
    for (const std::string& n : names) {
        if (!regNamesEqual(n, name)) startNamed(n);
    }
    ::unlink(file.c_str());
    fd.reset();
    return started == kServiceOk || started == kServiceErrorAlreadyRunning;
}

std::string MachineLock::path(std::string_view name) { return os::joinPath(os::systemRoot(), std::string(name) + ".lock"); }

MachineLock::Result MachineLock::acquire(std::string_view name, std::chrono::milliseconds wait, std::string& error) {
    release();
    const std::string file = path(name);
    if (!os::createDirectories(os::systemRoot())) {
        error = "cannot create the system root " + os::systemRoot();
        return Result::Failed;
    }
    os::Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        error = file + ": cannot open: " + std::strerror(errno);
        return Result::Failed;
    }
    struct stat st {};
    struct stat root {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !os::isAdministratorsOwner(st.st_uid) ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = file + " is not a lock file of an administrator's";
        return Result::Failed;
    }
    // Made by root for a system root that another administrator owns: that administrator must be
    // able to open it as well.
    if (::geteuid() == 0 && ::stat(os::systemRoot().c_str(), &root) == 0 && st.st_uid != root.st_uid &&
        ::fchown(fd.get(), root.st_uid, static_cast<gid_t>(-1)) != 0) {
        error = file + ": cannot give it to the owner of the system root: " + std::strerror(errno);
        return Result::Failed;
    }
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = std::move(fd);
            return Result::Acquired;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = file + ": cannot lock: " + std::strerror(errno);
            return Result::Failed;
        }
        if (Clock::now() >= deadline) return Result::Busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MachineLock::release() noexcept { fd_.reset(); }

ServiceError enumerateDependentServices(const ServiceHandle& service, std::uint32_t bufferBytes,
                                        std::vector<DependentService>& out, std::uint32_t& bytesNeeded) {
    out.clear();
    bytesNeeded = 0;
    if (!service.isOpen()) return kServiceErrorInvalidHandle;
    if ((service.access & kServiceEnumerateDependents) == 0) return kServiceErrorAccessDenied;
    std::vector<DependentService> found;
    collectDependents(service.name, found, 0);
    std::uint32_t needed = 0;
    for (const DependentService& d : found) needed += dependentEntryBytes(d.name);
    if (needed > bufferBytes) {
        bytesNeeded = needed;
        return kServiceErrorMoreData;
    }
    out = std::move(found);
    return kServiceOk;
}

}  // namespace ostrel::system
