/*
 * Connects the studio's logic to a page in the browser: calls from the studio become posts, timers
 * and tasks of the page server, and the server's events go back into the studio's handlers with
 * the same state. The file chooser is the one job given to another thread, and its answer returns
 * through the server's dispatch before the state is touched. Message boxes travel as JSON through
 * the studio's own post function, which drops them while no page is live. The state and the server
 * are held by reference and must outlive the window.
 */
#include "studio/page_window.h"

#include <iostream>

#include "platform/desktop.h"
#include "studio/json.h"

namespace ostrel {

namespace {

const char* iconName(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information: return "information";
        case MessageIcon::Warning: return "warning";
        case MessageIcon::Error: return "error";
    }
    // Reached only by a value outside the enumerators, so that the message still carries an icon
    // name.
    return "information";
}

std::vector<platform::ChooserFilter> chooserFilters(const std::vector<FileFilter>& filters) {
    std::vector<platform::ChooserFilter> out;
    for (const FileFilter& filter : filters) {
        platform::ChooserFilter f{filter.label, {}};
        std::string_view patterns = filter.pattern;
        // Splits at semicolons: "*.ostrelpreset;*.json" gives two patterns. The last piece has no
        // semicolon, so substr takes the whole rest and the break ends the loop; after a trailing
        // semicolon the view is empty and no empty pattern is added.
        while (!patterns.empty()) {
            const auto semi = patterns.find(';');
            f.patterns.emplace_back(patterns.substr(0, semi));
            if (semi == std::string_view::npos) break;
            patterns.remove_prefix(semi + 1);
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

// Caption and text may hold quotes, line feeds or paths, so both are escaped; the icon is one of
// three fixed words and needs none.
std::string buildMessageBox(std::string_view caption, std::string_view text, MessageIcon icon) {
    std::string out = "{\"type\":\"MESSAGE_BOX\",\"caption\":\"";
    out += escapeJsonString(caption);
    out += "\",\"text\":\"";
    out += escapeJsonString(text);
    out += "\",\"icon\":\"";
    out += iconName(icon);
    out += "\"}";
    return out;
}

PageWindow::PageWindow(StudioState& state, platform::PageServer& server) : state_(state), server_(server) {}

PageWindow::~PageWindow() {
    // Destroying a thread that is still joinable ends the program. The wait lasts until
    // runFileChooser returns, so an open dialog holds up the teardown.
    if (chooser_.joinable()) chooser_.join();
}

platform::PageServerEvents PageWindow::serverEvents() {
    platform::PageServerEvents events;
    // The callbacks hold this, so the window has to stay alive as long as the server can raise
    // events.
    events.connected = [this] { onWebViewReady(state_); };
    events.message = [this](std::string_view text) { handleUiMessage(state_, text); };
    events.disconnected = [this] { onWindowClose(state_); };
    return events;
}

void PageWindow::openUi() {
    // The browser is not tried without a display. If either step fails, the address is printed so
    // that the user can open it by hand.
    if (platform::hasDisplay() && platform::openUrlInBrowser(server_.url())) return;
    std::cout << "Open " << server_.url() << std::endl;
}

void PageWindow::closeUi() { server_.closePage(); }

void PageWindow::postToUi(std::string_view text) { server_.post(text); }

void PageWindow::postTelemetryToUi(std::string_view text) { server_.postLatest(text); }

void PageWindow::startTelemetryTimer() {
    server_.startTimer(kTelemetryPeriodMs, [this] { onTelemetryTick(state_); });
}

void PageWindow::stopTelemetryTimer() { server_.stopTimer(); }

void PageWindow::postExportRequest() {
    // The export reads state.pendingExport, which the message handler has filled before it asks
    // for this task.
    server_.dispatch([this] { exportPresetFile(state_); });
}

void PageWindow::postImportRequest() {
    server_.dispatch([this] { importPresetFile(state_); });
}

void PageWindow::quit() {
    quitRequested_ = true;
    server_.stop();
}

void PageWindow::messageBox(std::string_view caption, std::string_view text, MessageIcon icon) {
    std::cerr << caption << ": " << text << std::endl;
    // The qualified name matters: postToUi alone would pick the member, which skips the check for
    // a live page and the UTF-8 repair.
    ostrel::postToUi(state_, buildMessageBox(caption, text, icon));
}

void PageWindow::chooseSaveFile(const std::string& suggestedName, const std::vector<FileFilter>& filters,
                                std::string_view defaultExtension, PathCallback done) {
    platform::ChooserRequest request;
    request.save = true;
    request.title = "Export Ostrel PRO Preset";
    request.suggestedName = suggestedName;
    request.filters = chooserFilters(filters);
    runChooser(std::move(request), std::string(defaultExtension), std::move(done));
}

void PageWindow::chooseOpenFile(const std::vector<FileFilter>& filters, PathCallback done) {
    platform::ChooserRequest request;
    // No default extension is passed on below, so the chosen path comes back unchanged.
    request.title = "Import Ostrel PRO Presets";
    request.filters = chooserFilters(filters);
    runChooser(std::move(request), "", std::move(done));
}

// The chooser runs on a thread of its own so that the page and its telemetry go on meanwhile; its
// answer comes back on the studio's thread.
void PageWindow::runChooser(platform::ChooserRequest request, std::string defaultExtension, PathCallback done) {
    // Assigning to a joinable thread would end the program. The studio allows one dialog at a
    // time, so an earlier chooser has already dispatched its answer and the join is short.
    if (chooser_.joinable()) chooser_.join();
    chooser_ = std::thread([this, request = std::move(request), defaultExtension = std::move(defaultExtension),
                            done = std::move(done)]() mutable {
        platform::ChooserResult result = platform::runFileChooser(request);
        server_.dispatch([this, result = std::move(result), defaultExtension, done = std::move(done)]() mutable {
            // Each way out of this task calls done exactly once. The studio clears its dialogOpen
            // flag there, so a path without the call would block all later dialogs.
            if (result.outcome == platform::ChooserResult::Outcome::Unavailable) {
                messageBox(kStudioTitle, "No file dialog could be shown: " + result.error, MessageIcon::Error);
                return done(std::nullopt);
            }
            if (result.outcome == platform::ChooserResult::Outcome::Cancelled) return done(std::nullopt);
            std::string path = std::move(result.path);
            // A saved name without an extension gets the default one, as the common dialog does.
            if (!defaultExtension.empty()) {
                // Only the last component is tested: "/home/a.b/mix" becomes
                // "/home/a.b/mix.ostrelpreset", while "/home/a.b/mix.json" stays as typed.
                const auto slash = path.find_last_of('/');
                const std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
                if (base.find('.') == std::string_view::npos) path += "." + defaultExtension;
            }
            done(std::move(path));
        });
    });
}

}  // namespace ostrel
