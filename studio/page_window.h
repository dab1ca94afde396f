// The studio's window on this platform: the page served over HTTP with its messages on one WebSocket
// (page_server/), the desktop's browser and file chooser (os/desktop), and message
// boxes written to standard error and shown by a live page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/desktop.h"
#include "page_server/page_server.h"
#include "studio/studio.h"

namespace ostrel {

class PageWindow : public StudioWindow {
public:
    PageWindow(StudioState& state, page_server::PageServer& server);
    ~PageWindow() override;

    // The events of the page server, routed to the studio's window events.
    page_server::PageServerEvents serverEvents();
    // The private file that sends a browser on to the page (writeRedirectFile); the desktop is asked
    // to open this file, never the page's address, which holds the secret. Without one the address
    // is only printed.
    void setRedirectFile(std::string path) { redirectFile_ = std::move(path); }

    void openUi() override;
    void closeUi() override;
    void postToUi(std::string_view text) override;
    void postTelemetryToUi(std::string_view text) override;
    void startTelemetryTimer() override;
    void stopTelemetryTimer() override;
    void postExportRequest() override;
    void postImportRequest() override;
    void quit() override;
    void messageBox(std::string_view caption, std::string_view text, MessageIcon icon) override;
    void chooseSaveFile(const std::string& suggestedName, const std::vector<FileFilter>& filters,
                        std::string_view defaultExtension, PathCallback done) override;
    void chooseOpenFile(const std::vector<FileFilter>& filters, PathCallback done) override;
    bool fileDialogsAvailable() const override;
    std::string offerDownload(const std::string& fileName, std::string_view contentType, std::string content) override;


private:
    void runChooser(os::ChooserRequest request, std::string defaultExtension, PathCallback done);

    StudioState& state_;
    page_server::PageServer& server_;
    std::string redirectFile_;
    std::thread chooser_;
};

// The page's address across restarts: its secret and its port, kept in the user's private runtime
// folder (mode 0600 in a folder only the user can enter), so that a studio started again on the same
// port takes the same address and a page left open finds it again. The secret is kept only while the
// port stays: a studio that has to take another port makes a new one, so whoever holds the old port
// meanwhile learns nothing of use.
struct PageSession {
    std::string secret;
    std::uint16_t port = 0;
};
inline constexpr std::string_view kPageSessionFileName = "page-session";
inline constexpr std::string_view kPageRedirectFileName = "open-studio.html";

// The session saved in folder; nullopt when there is none or the file is not one.
std::optional<PageSession> loadPageSession(const std::string& folder);
// Writes the session file ("<secret> <port>\n", mode 0600); false and error on failure.
bool savePageSession(const std::string& folder, const PageSession& session, std::string& error);
// A small page that sends the browser on to url at once.
std::string buildRedirectPage(std::string_view url);
// Writes buildRedirectPage(url) to folder/open-studio.html, mode 0600; its path, or nullopt and error.
std::optional<std::string> writeRedirectFile(const std::string& folder, std::string_view url, std::string& error);

// The text of a MESSAGE_BOX message: how this platform shows a message box on the live page.
std::string buildMessageBox(std::string_view caption, std::string_view text, MessageIcon icon);

}  // namespace ostrel
