#include "os/log.h"

#include <ctime>
#include <iostream>
#include <utility>

#include "os/log_file.h"
#include "os/process_info.h"

namespace ostrel::os {

Logger::Logger(std::string component, LogTarget target, LogLevel threshold)
    : component_(std::move(component)), target_(std::move(target)), threshold_(threshold) {}

void Logger::write(LogLevel level, std::string_view message) const {
    if (level > threshold_) return;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string text = std::string(stamp) + " " + component_ + "[" + std::to_string(currentProcessId()) + "] ";
    text += message;
    text += '\n';
    if (!target_.folder.empty()) {
        appendToLogFile(target_.folder, target_.fileName, text.data(), text.size(), target_.rotateAtBytes);
    }
    if (target_.toStandardError) std::cerr << text << std::flush;
}

}  // namespace ostrel::os
