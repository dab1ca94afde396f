// The studio's window on this platform: the page served over HTTP with its messages on one WebSocket
// (platform/page_server), the desktop's browser and file chooser (platform/desktop), and message
// boxes written to standard error and shown by a live page.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/page_server.h"
#include "studio/studio.h"

namespace ostrel {

class PageWindow : public StudioWindow {
public:
    PageWindow(StudioState& state, platform::PageServer& server);
    ~PageWindow() override;

    // The events of the page server, routed to the studio's window events.
    platform::PageServerEvents serverEvents();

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

    bool quitRequested() const { return quitRequested_; }

private:
    void runChooser(platform::ChooserRequest request, std::string defaultExtension, PathCallback done);

    StudioState& state_;
    platform::PageServer& server_;
    std::thread chooser_;
    bool quitRequested_ = false;
};

// The text of a MESSAGE_BOX message: how this platform shows a message box on the live page.
std::string buildMessageBox(std::string_view caption, std::string_view text, MessageIcon icon);

}  // namespace ostrel
