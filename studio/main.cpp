// OstrelProStudio [--tray] [--port N] [--command NAME]
//
// The studio on this platform: serves its page on 127.0.0.1 below a secret path (the page's address
// goes to standard output), opens it in the desktop's browser unless started with --tray, and keeps
// running until its exit command. The browser is given a private file that sends it on to the page,
// so the secret appears on no command line. A second start hands over to the first one: without options it makes the first one
// show its page again; with --command it runs a tray command there (show, bypass, setup-help, exit or
// a built-in preset's id).
#include <charconv>
#include <optional>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "page_server/page_server.h"
#include "os/paths.h"
#include "os/single_instance.h"
#include "studio/page_window.h"
#include "studio/studio.h"

namespace {

constexpr std::string_view kInstanceName = "OstrelProStudio";

struct Options {
    bool tray = false;
    std::uint16_t port = 0;
    std::string command;
};

int usage(std::string_view problem) {
    std::cerr << "OstrelProStudio: " << problem << "\nusage: OstrelProStudio [--tray] [--port N] [--command NAME]\n";
    return 1;
}

int handOver(const Options& options) {
    std::string error;
    const std::string request = options.command.empty() ? "activate" : "command " + options.command;
    const std::optional<std::string> reply = ostrel::os::sendToRunningInstance(kInstanceName, request, error);
    if (options.command.empty()) return 0;  // activation: the first one shows itself, or nothing does
    if (!reply) {
        std::cerr << "OstrelProStudio: " << error << "\n";
        return 1;
    }
    if (*reply != "ok") {
        std::cerr << "OstrelProStudio: " << *reply << "\n";
        return 1;
    }
    return 0;
}

// A request of a later start, run on the studio's thread.
std::string answer(ostrel::StudioState& state, std::string_view request) {
    if (request == "activate") {
        ostrel::showStudio(state);
        return "ok";
    }
    if (request.substr(0, 8) == "command ") {
        const std::string_view name = request.substr(8);
        const int command = ostrel::trayCommandForName(name);
        if (command == 0) return "unknown command \"" + std::string(name) + "\"";
        ostrel::onTrayCommand(state, command);
        return "ok";
    }
    return "unknown request";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        commandLine += std::string(arg) + " ";
        if (arg == "--port" || arg == "--command") {
            if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
            const std::string_view value = argv[++i];
            commandLine += std::string(value) + " ";
            if (arg == "--command") {
                options.command = value;
                continue;
            }
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
                return usage("--port needs a number from 1 to 65535");
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: OstrelProStudio [--tray] [--port N] [--command NAME]\n";
            return 0;
        }
    }
    // As on Windows, "--tray" anywhere on the command line starts hidden.
    options.tray = commandLine.find("--tray") != std::string::npos;

    std::unique_ptr<ostrel::os::SingleInstance> instance;
    std::string error;
    switch (ostrel::os::SingleInstance::acquire(kInstanceName, instance, error)) {
        case ostrel::os::SingleInstance::Outcome::AlreadyRunning:
            return handOver(options);
        case ostrel::os::SingleInstance::Outcome::Failed:
            // Not fatal: the studio runs, it only cannot tell later starts apart.
            std::cerr << "OstrelProStudio: single instance not available: " << error << "\n";
            break;
        case ostrel::os::SingleInstance::Outcome::First:
            break;
    }
    if (!options.command.empty()) {
        std::cerr << "OstrelProStudio: no running studio to take the command\n";
        return 1;
    }

    ostrel::page_server::PageServer server;
    ostrel::StudioState state;
    ostrel::PageWindow window(state, server);
    state.window = &window;
    // The page's address: the secret and port of the last run when there is one (a page still open
    // finds this studio again), otherwise new ones.
    std::string privateFolder;
    const bool havePrivateFolder = ostrel::os::privateRuntimeFolder(privateFolder, error);
    if (!havePrivateFolder) {
        std::cerr << "OstrelProStudio: no private runtime folder (" << error
                  << "); the page's address is only printed\n";
    }
    const std::optional<ostrel::PageSession> previous =
        havePrivateFolder ? ostrel::loadPageSession(privateFolder) : std::nullopt;
    ostrel::page_server::PageServerOptions serverOptions;
    serverOptions.webRoot = ostrel::os::joinPath(ostrel::os::exeDirectory(), "web");
    serverOptions.port = options.port != 0 ? options.port : previous ? previous->port : std::uint16_t{0};
    serverOptions.secret = previous && previous->port == serverOptions.port ? previous->secret
                                                                            : ostrel::page_server::makeRandomToken();
    bool started = server.start(serverOptions, window.serverEvents(), error);
    if (!started && options.port == 0 && serverOptions.port != 0) {
        // The last run's port is taken: any free port, and a new secret with it.
        serverOptions.port = 0;
        serverOptions.secret = ostrel::page_server::makeRandomToken();
        started = server.start(serverOptions, window.serverEvents(), error);
    }
    if (!started) {
        std::cerr << "OstrelProStudio: " << error << "\n";
        return 1;
    }
    if (havePrivateFolder) {
        const ostrel::PageSession session{serverOptions.secret, server.port()};
        if (!ostrel::savePageSession(privateFolder, session, error)) {
            std::cerr << "OstrelProStudio: the page's address is not kept for the next start: " << error << "\n";
        }
        if (const auto redirect = ostrel::writeRedirectFile(privateFolder, server.url(), error)) {
            window.setRedirectFile(*redirect);
        } else {
            std::cerr << "OstrelProStudio: " << error << "; the page's address is only printed\n";
        }
    }

    ostrel::startStudio(state);
    std::cout << server.url() << std::endl;

    if (instance) {
        const bool serving = instance->serve(
            [&server, &state](std::string_view request) {
                auto reply = std::make_shared<std::promise<std::string>>();
                std::future<std::string> result = reply->get_future();
                server.dispatch([&state, reply, text = std::string(request)] { reply->set_value(answer(state, text)); });
                if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::string("busy");
                return result.get();
            },
            error);
        if (!serving) std::cerr << "OstrelProStudio: later starts cannot reach this one: " << error << "\n";
    }
    server.onTerminationSignal([&state] { ostrel::onWindowDestroy(state); });

    if (!options.tray) ostrel::showStudio(state);
    server.run();

    ostrel::stopStudio(state);
    instance.reset();
    return 0;
}
