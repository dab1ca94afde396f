// The system's one logger: lines tagged with the time, the component and its process id, written to a
// log file (appendToLogFile's rules and rotation) and, when wanted, to standard error. A level below
// the threshold is dropped. Real-time paths never log; they count, and the control side logs the
// counts. (The processing object's trace keeps its own fixed line format: apo/trace_log.)
//   2027-01-02T06:45:00Z audiodg[4242] listening on /var/lib/ostrelpro/audiodg.sock
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::os {

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

struct LogTarget {
    std::string folder;  // empty: no file
    std::string fileName;
    std::size_t rotateAtBytes = 0;
    bool toStandardError = false;  // each line on standard error as well
};

class Logger {
public:
    Logger(std::string component, LogTarget target, LogLevel threshold = LogLevel::Info);

    void write(LogLevel level, std::string_view message) const;
    void error(std::string_view message) const { write(LogLevel::Error, message); }
    void warning(std::string_view message) const { write(LogLevel::Warning, message); }
    void info(std::string_view message) const { write(LogLevel::Info, message); }
    void debug(std::string_view message) const { write(LogLevel::Debug, message); }

    const LogTarget& target() const { return target_; }
    void setTarget(LogTarget target) { target_ = std::move(target); }

private:
    std::string component_;
    LogTarget target_;
    LogLevel threshold_;
};

}  // namespace ostrel::os
