// The configurator as a program in a stand-in machine of its own: a temporary system root, helpers
// that prepare render endpoints in its registry, and the audio service stopped (by its pid file)
// after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "system/audio/audio_devices.h"
#include "system/registry/registry.h"
#include "system/services/services.h"
#include "tests/system/services/service_watchdog.h"
#include "tests/shared_state/temp_system.h"

namespace ostrel::configurator_test {

namespace fs = std::filesystem;
using fixtures::readFile;
using fixtures::TempSystem;
using fixtures::writeFile;

inline constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
inline constexpr const char* kFxKeyPrefix = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";

struct RunResult {
    int code;
    std::string out, err;
};

// A value to put into a prepared key.
struct Value {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

inline Value sz(std::string name, const std::string& text) { return {std::move(name), system::kRegSz, system::regSzData(text)}; }

class ConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixtures::runningAsRoot()) GTEST_SKIP() << "needs root (an administrator, and other uids to refuse)";
        watchdog = std::make_unique<fixtures::ServiceWatchdog>(std::vector<std::string>{system::kAudioServiceName});
    }
    void TearDown() override {
        system::ServiceHandle audio;
        if (system::openService(system::kAudioServiceName, system::kServiceStop, audio) == system::kServiceOk) {
            system::stopService(audio);
        }
    }

    // Runs the program with the given argument text (already quoted for the shell), optionally
    // behind a prefix such as setpriv.
    RunResult run(const std::string& args, const std::string& prefix = "") {
        const fs::path out = sys.dir / "stdout", err = sys.dir / "stderr";
        const int code = TempSystem::shell(prefix + "'" + std::string(OSTREL_CONFIGURATOR) + "' " + args + " >'" +
                                           out.string() + "' 2>'" + err.string() + "' </dev/null");
        return RunResult{code, readFile(out), readFile(err)};
    }

    // A machine whose audio service is declared but cannot run: the registry stays as prepared.
    void declareIdleAudioService() {
        ASSERT_EQ(system::declareService(system::kAudioServiceName, (sys.dir / "no-audio-host").string(), {}),
                  system::kServiceOk);
    }

    void addEndpoint(const std::string& id, std::uint32_t state, const std::vector<Value>& properties,
                     const std::vector<Value>& fxProperties, bool withFxKey = true) {
        const std::string key = std::string(system::kRenderEndpointsKey) + "\\" + id;
        system::RegKey endpoint;
        ASSERT_EQ(system::regCreateKey(system::RegRoot::LocalMachine, key, system::kRegReadWrite, endpoint), 0);
        ASSERT_EQ(system::regSetDword(endpoint, "DeviceState", state), 0);
        if (!properties.empty()) setValues(key + "\\Properties", properties);
        if (withFxKey) setValues(key + "\\FxProperties", fxProperties);
    }

    void setValues(const std::string& key, const std::vector<Value>& values) {
        system::RegKey k;
        ASSERT_EQ(system::regCreateKey(system::RegRoot::LocalMachine, key, system::kRegReadWrite, k), 0);
        for (const Value& v : values) ASSERT_EQ(system::regSetValue(k, v.name, v.type, v.data), 0);
    }

    void setDefaultEndpoint(const std::string& id) {
        system::RegKey audio;
        ASSERT_EQ(system::regCreateKey(system::RegRoot::LocalMachine, system::kAudioEndpointsKey,
                                         system::kRegReadWrite, audio),
                  0);
        ASSERT_EQ(system::regSetString(audio, system::kDefaultRenderEndpointValue, id), 0);
    }

    // The endpoint's effect settings as the registry tool exports them, as UTF-8 text with line feeds
    // ("" when the key is missing).
    std::string exportFx(const std::string& id) {
        const fs::path file = sys.dir / "export.reg";
        fs::remove(file);
        TempSystem::shell("'" + std::string(OSTREL_REG) + "' export '" + kFxKeyPrefix + "\\" + id +
                          "\\FxProperties' '" + file.string() + "' /y >/dev/null 2>&1");
        if (!fs::exists(file)) return {};
        const std::string bytes = readFile(file);
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {  // after the byte order mark
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8));
        }
        std::string text;
        for (char c : system::utf16ToUtf8(units)) {
            if (c != '\r') text.push_back(c);
        }
        return text;
    }

    // The process id of the running audio service, 0 when it does not run.
    static std::uint32_t servicePid() {
        system::ServiceHandle h;
        system::ServiceStatus status;
        if (system::openService(system::kAudioServiceName, system::kServiceQueryStatus, h) != 0 ||
            system::queryServiceStatus(h, status) != 0 || status.state != system::kServiceRunning) {
            return 0;
        }
        return status.processId;
    }

    fs::path backupFile(const std::string& id) const { return sys.productFolder() / "backups" / (id + ".fxbackup"); }
    fs::path traceLog() const { return sys.productFolder() / "apo_trace.log"; }

    std::unique_ptr<fixtures::ServiceWatchdog> watchdog;  // outlives sys
    TempSystem sys;
};

}  // namespace ostrel::configurator_test
