// The desktop around a program: whether there is a display, opening a URL in the user's browser, and
// the desktop's file chooser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::os {

// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY is set).
bool hasDisplay();

// Whether runFileChooser can show a chooser: OSTREL_FILE_CHOOSER names one, or a display is there
// and zenity is installed.
bool fileChooserAvailable();

// Asks the desktop to open url (xdg-open, without a shell) and returns at once: the launcher runs
// detached, in a session of its own, so one that keeps the browser in the foreground holds nobody
// up and leaves no child to wait for. False when the launcher could not be started.
bool openUrlInBrowser(const std::string& url);

// The file: URL of an absolute path (bytes other than unreserved ones and '/' percent-encoded).
std::string fileUrlForPath(const std::string& path);

struct ChooserFilter {
    std::string label;
    std::vector<std::string> patterns;
};

struct ChooserRequest {
    bool save = false;            // a save dialog (asks before overwriting) instead of an open one
    std::string title;
    std::string suggestedName;    // save dialogs only
    std::vector<ChooserFilter> filters;
};

struct ChooserResult {
    enum class Outcome { Chosen, Cancelled, Unavailable } outcome = Outcome::Unavailable;
    std::string path;   // Chosen
    std::string error;  // Unavailable: why no dialog could be shown
};

// Shows the file chooser and waits for it. The chooser is the program named by the environment
// variable OSTREL_FILE_CHOOSER when it is set (tests put their own there), else zenity; it receives
// zenity's arguments and prints the chosen path on standard output (exit code 0; 1 means cancelled).
ChooserResult runFileChooser(const ChooserRequest& request);

}  // namespace ostrel::os
