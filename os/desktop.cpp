#include "os/desktop.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.h"
#include "os/descriptor.h"
#include "os/paths.h"

extern char** environ;

namespace ostrel::os {

namespace {

// Starts program with args; its standard output goes to outFd when that is not -1, /dev/null
// otherwise, standard input reads /dev/null. Returns the pid or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int outFd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The executable that the search path names for name (as execvp would find it).
std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const std::string path = getEnvironmentVariable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::string candidate = joinPath(dir.empty() ? "." : dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool fileChooserAvailable() {
    const auto custom = getEnvironmentVariable("OSTREL_FILE_CHOOSER");
    if (custom && !custom->empty()) return true;
    return hasDisplay() && findProgram("zenity").has_value();
}

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto value = getEnvironmentVariable(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

bool openUrlInBrowser(const std::string& url) {
    const std::optional<std::string> program = findProgram("xdg-open");
    if (!program) return false;
    // Everything the children use is made before the fork: between fork and exec a threaded
    // process may only make async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(program->c_str()), const_cast<char*>(url.c_str()), nullptr};
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    Descriptor reportRead(pipeEnds[0]);
    Descriptor reportWrite(pipeEnds[1]);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The intermediate child: a new session, the launcher below it, and out, so that the
        // launcher is nobody's child here and nobody has to wait for it (both end by _exit or
        // exec, so no owner's destructor runs in them).
        reportRead.reset();
        ::setsid();
        const pid_t launcher = ::fork();
        if (launcher == 0) {
            const int in = ::open("/dev/null", O_RDWR);
            if (in >= 0) {
                ::dup2(in, 0);
                ::dup2(in, 1);
            }
            ::execve(argv[0], argv.data(), environ);
            const int code = errno;
            (void)!::write(reportWrite.get(), &code, sizeof code);
            ::_exit(127);
        }
        if (launcher < 0) {
            const int code = errno;
            (void)!::write(reportWrite.get(), &code, sizeof code);
        }
        ::_exit(0);
    }
    reportWrite.reset();
    waitFor(child);
    // The report pipe closes at the launcher's exec (or its failure, which it writes first).
    int code = 0;
    ssize_t n = 0;
    do {
        n = ::read(reportRead.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

std::string fileUrlForPath(const std::string& path) { return "file://" + percentEncode(path, "/"); }

ChooserResult runFileChooser(const ChooserRequest& request) {
    ChooserResult result;
    const auto custom = getEnvironmentVariable("OSTREL_FILE_CHOOSER");
    const std::string program = custom && !custom->empty() ? *custom : std::string("zenity");
    std::vector<std::string> args{"--file-selection", "--title=" + request.title};
    if (request.save) {
        args.push_back("--save");
        args.push_back("--confirm-overwrite");
        if (!request.suggestedName.empty()) args.push_back("--filename=" + request.suggestedName);
    }
    for (const ChooserFilter& filter : request.filters) {
        std::string filterArgument = filter.label + " |";
        for (const std::string& pattern : filter.patterns) filterArgument += " " + pattern;
        args.push_back("--file-filter=" + filterArgument);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    Descriptor fromChooser(pipeFds[0]);
    Descriptor toChooser(pipeFds[1]);
    const pid_t pid = spawn(program, args, toChooser.get());
    toChooser.reset();  // only the chooser writes to it
    if (pid < 0) {
        result.error = "no file chooser is installed (" + program + " could not be started)";
        return result;
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fromChooser.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < 65536) out.append(buffer, static_cast<std::size_t>(n));
    }
    fromChooser.reset();
    const int code = waitFor(pid);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (code == 0 && !out.empty()) {
        result.outcome = ChooserResult::Outcome::Chosen;
        result.path = out;
    } else if (code == 1 || code == 0) {
        result.outcome = ChooserResult::Outcome::Cancelled;
    } else {
        result.error = program + " failed (exit code " + std::to_string(code) + ")";
    }
    return result;
}

}  // namespace ostrel::os
