// One instance of a program per session: the first start holds a lock and listens on a local socket,
// later starts find the lock taken and hand their request (activate, a command) to the first one.
// Both live in a private folder of the runtime directory that belongs to the system root, so every
// stand-in machine has its own instance.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::os {

class SingleInstance {
public:
    enum class Outcome { First, AlreadyRunning, Failed };

    // Tries to become the instance called name. AlreadyRunning: another process holds it;
    // Failed: the folder or the lock could not be had (error says why).
    static Outcome acquire(std::string_view name, std::unique_ptr<SingleInstance>& instance, std::string& error);

    // Starts answering other starts: each request line goes to handler on a thread of its own, and
    // what it returns goes back as the reply. Only processes of the same user are answered.
    bool serve(std::function<std::string(std::string_view request)> handler, std::string& error);

    // Stops answering, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The private folder of this user and system root in the runtime directory:
// <runtime dir>/ostrelpro-<root id>, or /tmp/ostrelpro-<uid>-<root id> without one; created when
// missing. False (error says why) unless it is a real folder of this user that nobody else can enter.
bool privateRuntimeFolder(std::string& folder, std::string& error);

// Sends one request line to the running instance called name and returns its reply, or nullopt
// (error says why) when none answers within a few seconds.
std::optional<std::string> sendToRunningInstance(std::string_view name, std::string_view request, std::string& error);

}  // namespace ostrel::os
