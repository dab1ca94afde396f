// A throw-away stand-in machine for one test: its own system root and "ProgramData" folder, both
// removed afterwards together with the named shared-state mapping of that root.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "os/paths.h"
#include "os/shared_memory.h"
#include "shared_state/shared_state.h"

namespace ostrel::fixtures {

class TempSystem {
public:
    TempSystem() {
        std::random_device rd;
        std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
        for (;;) {
            std::ostringstream name;
            name << "ostrel-test-" << std::hex << gen();
            dir = std::filesystem::temp_directory_path() / name.str();
            if (std::filesystem::create_directory(dir)) break;
        }
        // Other users (the unprivileged test user) must be able to reach the folders.
        std::filesystem::permissions(dir, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                              ~std::filesystem::perms::group_write);
        root = dir / "root";
        programData = dir / "ProgramData";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(programData);
        os::setEnvironmentVariable("OSTREL_SYSTEM_ROOT", root.string());
        os::setEnvironmentVariable("ProgramData", programData.string());
        os::removeNamedMapping(kSharedStateMappingName);
    }
    ~TempSystem() {
        os::removeNamedMapping(kSharedStateMappingName);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        os::unsetEnvironmentVariable("OSTREL_SYSTEM_ROOT");
        os::unsetEnvironmentVariable("ProgramData");
    }
    TempSystem(const TempSystem&) = delete;
    TempSystem& operator=(const TempSystem&) = delete;

    std::filesystem::path productFolder() const { return programData / "OSTRELPRO"; }
    std::filesystem::path sharedFile() const { return productFolder() / "ostrel_shared.dat"; }

    // Runs a shell command line with this system's environment; returns its exit code.
    static int shell(const std::string& command) {
        const std::string line = command + "; echo $? >&3";
        // The exit code travels through a file: std::system's result is an encoded wait status.
        return shellCode(line);
    }

    std::filesystem::path dir, root, programData;

private:
    static int shellCode(const std::string& line) {
        const auto codeFile = std::filesystem::temp_directory_path() /
                              ("ostrel-code-" + std::to_string(std::random_device{}()));
        const std::string wrapped = "{ " + line + "; } 3>'" + codeFile.string() + "'";
        if (std::system(wrapped.c_str()) == -1) return -1;
        std::ifstream in(codeFile);
        int code = -1;
        in >> code;
        std::filesystem::remove(codeFile);
        return code;
    }
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Whether this process may run programs under another uid.
inline bool runningAsRoot() { return TempSystem::shell("test \"$(id -u)\" = 0") == 0; }

}  // namespace ostrel::fixtures
