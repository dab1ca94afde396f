#include "studio/page_window.h"

#include <charconv>
#include <iostream>

#include "os/atomic_file.h"
#include "os/desktop.h"
#include "os/files.h"
#include "os/paths.h"
#include "common/html.h"
#include "common/json.h"
#include "common/json_writer.h"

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

std::vector<os::ChooserFilter> chooserFilters(const std::vector<FileFilter>& filters) {
    std::vector<os::ChooserFilter> out;
    for (const FileFilter& filter : filters) {
        os::ChooserFilter f{filter.label, {}};
        std::string_view patterns = filter.pattern;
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

// The session file is small; anything longer is not one.
constexpr std::size_t kMaxSessionFileBytes = 256;

}  // namespace

std::optional<PageSession> loadPageSession(const std::string& folder) {
    std::string text;
    if (!os::readWholeFile(os::joinPath(folder, kPageSessionFileName), text)) return std::nullopt;
    if (text.size() > kMaxSessionFileBytes || text.empty() || text.back() != '\n') return std::nullopt;
    text.pop_back();
    const auto space = text.find(' ');
    if (space == std::string::npos) return std::nullopt;
    PageSession session;
    session.secret = text.substr(0, space);
    if (!page_server::isRandomToken(session.secret)) return std::nullopt;
    unsigned port = 0;
    const char* begin = text.data() + space + 1;
    const char* end = text.data() + text.size();
    const auto [last, ec] = std::from_chars(begin, end, port);
    if (ec != std::errc() || last != end || port == 0 || port > 65535) return std::nullopt;
    session.port = static_cast<std::uint16_t>(port);
    return session;
}

bool savePageSession(const std::string& folder, const PageSession& session, std::string& error) {
    return os::writeFileAtomically(os::joinPath(folder, kPageSessionFileName),
                                         session.secret + " " + std::to_string(session.port) + "\n", 0600, &error);
}

std::string buildRedirectPage(std::string_view url) {
    const std::string target = escapeHtml(url);
    std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n";
    page += "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n";
    page += "<title>" + std::string(kStudioTitle) + "</title>\n";
    page += "<p><a href=\"" + target + "\">Open " + std::string(kStudioTitle) + "</a></p>\n";
    return page;
}

std::optional<std::string> writeRedirectFile(const std::string& folder, std::string_view url, std::string& error) {
    const std::string path = os::joinPath(folder, kPageRedirectFileName);
    if (!os::writeFileAtomically(path, buildRedirectPage(url), 0600, &error)) return std::nullopt;
    return path;
}

std::string buildMessageBox(std::string_view caption, std::string_view text, MessageIcon icon) {
    std::string out;
    JsonWriter w(out);
    w.beginObject().member("type", "MESSAGE_BOX").member("caption", caption).member("text", text);
    w.member("icon", iconName(icon)).endObject();
    return out;
}

PageWindow::PageWindow(StudioState& state, page_server::PageServer& server) : state_(state), server_(server) {}

PageWindow::~PageWindow() {
    // Destroying a thread that is still joinable ends the program. The wait lasts until
    // runFileChooser returns, so an open dialog holds up the teardown.
    if (chooser_.joinable()) chooser_.join();
}

page_server::PageServerEvents PageWindow::serverEvents() {
    page_server::PageServerEvents events;
    events.connected = [this] { onWebViewReady(state_); };
    events.message = [this](std::string_view text) { handleUiMessage(state_, text); };
    events.disconnected = [this] { onWindowClose(state_); };
    events.upload = [this](std::string_view name, std::string_view content) {
        importUploadedPresetFile(state_, name, content);
    };
    return events;
}

void PageWindow::openUi() {
    if (!redirectFile_.empty() && os::hasDisplay() &&
        os::openUrlInBrowser(os::fileUrlForPath(redirectFile_))) {
        return;
    }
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
    os::ChooserRequest request;
    request.save = true;
    request.title = "Export Ostrel PRO Preset";
    request.suggestedName = suggestedName;
    request.filters = chooserFilters(filters);
    runChooser(std::move(request), std::string(defaultExtension), std::move(done));
}

bool PageWindow::fileDialogsAvailable() const { return os::fileChooserAvailable(); }

std::string PageWindow::offerDownload(const std::string& fileName, std::string_view contentType, std::string content) {
    return server_.offerDownload(fileName, std::string(contentType), std::move(content));
}

void PageWindow::chooseOpenFile(const std::vector<FileFilter>& filters, PathCallback done) {
    os::ChooserRequest request;
    request.title = "Import Ostrel PRO Presets";
    request.filters = chooserFilters(filters);
    runChooser(std::move(request), "", std::move(done));
}

// The chooser runs on a thread of its own so that the page and its telemetry go on meanwhile; its
// answer comes back on the studio's thread.
void PageWindow::runChooser(os::ChooserRequest request, std::string defaultExtension, PathCallback done) {
    if (chooser_.joinable()) chooser_.join();
    chooser_ = std::thread([this, request = std::move(request), defaultExtension = std::move(defaultExtension),
                            done = std::move(done)]() mutable {
        os::ChooserResult result = os::runFileChooser(request);
        const bool save = request.save;
        server_.dispatch([this, save, result = std::move(result), defaultExtension, done = std::move(done)]() mutable {
            if (result.outcome == os::ChooserResult::Outcome::Unavailable) {
                // The page handles files itself from now on: an export becomes a download.
                done(std::nullopt);
                return onFileDialogUnavailable(state_, save, result.error);
            }
            if (result.outcome == os::ChooserResult::Outcome::Cancelled) return done(std::nullopt);
            std::string path = std::move(result.path);
            // A saved name without an extension gets the default one, as the common dialog does.
            if (!defaultExtension.empty()) {
                const auto slash = path.find_last_of('/');
                const std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
                if (base.find('.') == std::string_view::npos) path += "." + defaultExtension;
            }
            done(std::move(path));
        });
    });
}

}  // namespace ostrel
