// The configurator as a program in a stand-in machine of its own: a temporary system root, helpers
// that prepare render endpoints in its registry, and the audio service stopped (by its pid file)
// after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "tests/services/service_watchdog.h"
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

inline Value sz(std::string name, const std::string& text) { return {std::move(name), platform::kRegSz, platform::regSzData(text)}; }

class ConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixtures::runningAsRoot()) GTEST_SKIP() << "needs root (an administrator, and other uids to refuse)";
        watchdog = std::make_unique<fixtures::ServiceWatchdog>(std::vector<std::string>{platform::kAudioServiceName});
    }
    void TearDown() override {
        platform::ServiceHandle audio;
        if (platform::openService(platform::kAudioServiceName, platform::kServiceStop, audio) == platform::kServiceOk) {
            platform::stopService(audio);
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
        ASSERT_EQ(platform::declareService(platform::kAudioServiceName, (sys.dir / "no-audio-host").string(), {}),
                  platform::kServiceOk);
    }

    void addEndpoint(const std::string& id, std::uint32_t state, const std::vector<Value>& properties,
                     const std::vector<Value>& fxProperties, bool withFxKey = true) {
        const std::string key = std::string(platform::kRenderEndpointsKey) + "\\" + id;
        platform::RegKey endpoint;
        ASSERT_EQ(platform::regCreateKey(platform::RegRoot::LocalMachine, key, platform::kRegReadWrite, endpoint), 0);
        ASSERT_EQ(platform::regSetDword(endpoint, "DeviceState", state), 0);
        if (!properties.empty()) setValues(key + "\\Properties", properties);
        if (withFxKey) setValues(key + "\\FxProperties", fxProperties);
    }

    void setValues(const std::string& key, const std::vector<Value>& values) {
        platform::RegKey k;
        ASSERT_EQ(platform::regCreateKey(platform::RegRoot::LocalMachine, key, platform::kRegReadWrite, k), 0);
        for (const Value& v : values) ASSERT_EQ(platform::regSetValue(k, v.name, v.type, v.data), 0);
    }

    void setDefaultEndpoint(const std::string& id) {
        platform::RegKey audio;
        ASSERT_EQ(platform::regCreateKey(platform::RegRoot::LocalMachine, platform::kAudioEndpointsKey,
                                         platform::kRegReadWrite, audio),
                  0);
        ASSERT_EQ(platform::regSetString(audio, platform::kDefaultRenderEndpointValue, id), 0);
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
        for (char c : platform::utf16ToUtf8(units)) {
            if (c != '\r') text.push_back(c);
        }
        return text;
    }

    // The process id of the running audio service, 0 when it does not run.
    static std::uint32_t servicePid() {
        platform::ServiceHandle h;
        platform::ServiceStatus status;
        if (platform::openService(platform::kAudioServiceName, platform::kServiceQueryStatus, h) != 0 ||
            platform::queryServiceStatus(h, status) != 0 || status.state != platform::kServiceRunning) {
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
