// The studio host: its process-wide state, the page protocol (messages in both directions), the
// custom preset store's use, preset file export and import, the tray menu and the window's events.
// Everything here is plain code on the studio's one thread; what a window does on this platform is
// behind StudioWindow, so tests drive the whole host without a browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "shared_state/shared_state.h"
#include "studio/custom_presets.h"

namespace ostrel {

inline constexpr std::string_view kStudioTitle = "Ostrel PRO Studio";
inline constexpr std::string_view kSetupHelpCaption = "Ostrel PRO Endpoint Setup";
inline constexpr std::string_view kConfiguratorProgram = "OstrelProConfigurator";
inline constexpr std::string_view kStudioProgram = "OstrelProStudio";
inline constexpr std::string_view kCustomPresetDescription = "Custom Ostrel PRO preset";
inline constexpr std::size_t kMaxUiMessageBytes = 1024 * 1024;
inline constexpr int kTelemetryPeriodMs = 33;
inline constexpr int kConfigReadAttempts = 4;
inline constexpr int kTelemetryReadAttempts = 4;

// Tray menu commands.
inline constexpr int kCommandOpen = 1001;
inline constexpr int kCommandBypass = 1002;
inline constexpr int kCommandSetupHelp = 1003;
inline constexpr int kCommandExit = 1004;
inline constexpr int kCommandPresetBase = 2000;

enum class MessageIcon { Information, Warning, Error };

struct FileFilter {
    std::string label;    // "Ostrel PRO Preset (*.ostrelpreset)"
    std::string pattern;  // "*.ostrelpreset", several separated by semicolons
};

// What the studio asks of its window: on Windows the window, the web view and the common dialogs; on
// this platform the page server and the desktop. Calls come from the studio's thread; callbacks are
// delivered on it too.
class StudioWindow {
public:
    using PathCallback = std::function<void(std::optional<std::string> path)>;
    virtual ~StudioWindow() = default;

    // Shows the window and starts bringing up the page (the web view arrives later, asynchronously).
    virtual void openUi() = 0;
    // Tears the page down: the web view (here: the live connection) goes away.
    virtual void closeUi() = 0;
    // Posts one message to the live page.
    virtual void postToUi(std::string_view text) = 0;
    // Posts a telemetry frame; a frame the page has not taken yet may be replaced by this one.
    virtual void postTelemetryToUi(std::string_view text) = 0;
    virtual void startTelemetryTimer() = 0;
    virtual void stopTelemetryTimer() = 0;
    // Runs exportPresetFile / importPresetFile after the current message has been handled.
    virtual void postExportRequest() = 0;
    virtual void postImportRequest() = 0;
    // Ends the message loop.
    virtual void quit() = 0;
    virtual void messageBox(std::string_view caption, std::string_view text, MessageIcon icon) = 0;
    // File dialogs; done receives the chosen path or nullopt when the user cancelled.
    virtual void chooseSaveFile(const std::string& suggestedName, const std::vector<FileFilter>& filters,
                                std::string_view defaultExtension, PathCallback done) = 0;
    virtual void chooseOpenFile(const std::vector<FileFilter>& filters, PathCallback done) = 0;
    // Whether file dialogs can be shown. Without them an export is offered to the page as a
    // download and an import comes from the page's own file input.
    virtual bool fileDialogsAvailable() const { return true; }
    // Offers content as a file for the page to download; its address relative to the page, or
    // empty when this window offers no downloads.
    virtual std::string offerDownload(const std::string& fileName, std::string_view contentType, std::string content) {
        (void)fileName;
        (void)contentType;
        (void)content;
        return {};
    }
};

struct PendingExport {
    std::string name;
    MasteringConfig config;
};

// Kinds of unusable page messages; each kind is logged once per run.
enum class BadUiInput : std::uint8_t { TooLarge, TooDeep, NotJson, NotObject, NoType, UnknownType, WrongMemberType };

struct StudioState {
    StudioWindow* window = nullptr;
    SharedStateHandle block;
    MasteringConfig config = firstPresetConfig();
    std::string activePresetId = "signature";
    std::vector<CustomPreset> customPresets;
    std::string customPresetsPath;  // where the list is mirrored; set by loadCustomPresets
    PendingExport pendingExport{"Ostrel PRO Preset", firstPresetConfig()};
    bool webViewLive = false;
    bool windowShown = false;
    // Another process shortened, replaced or removed the block's file and it could not be restored
    // yet; the page then sees "ipcFileBacked" false.
    bool blockUnavailable = false;
    bool dialogOpen = false;  // a file dialog is up; further requests wait for it to close
    // A file dialog was asked for and could not be shown: the page's own file handling is used from
    // then on.
    bool fileDialogsFailed = false;
    std::uint32_t loggedBadInput = 0;
    std::string exeDirectory;  // the folder of the running executable
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    std::function<std::uint64_t()> clockMs;
    // Diagnostic lines (standard error by default).
    std::function<void(std::string_view line)> log;
};

// ---- start and teardown ----

// Opens or creates the block with the current configuration, adopts the block's configuration and
// matches it to a built-in preset, loads the custom presets and clears telemetryRequested.
void startStudio(StudioState& state);
// Tears the page down and unmaps the block.
void stopStudio(StudioState& state);

// ---- the window's events ----

void showStudio(StudioState& state);
// The web view arrived (here: a page connected): telemetry on, timer started.
void onWebViewReady(StudioState& state);
// The window was closed (here: the live page went away): hide, tear the page down.
void onWindowClose(StudioState& state);
// The window is being destroyed: tear down, remove the tray, end the message loop.
void onWindowDestroy(StudioState& state);
void closeStudioUi(StudioState& state);
void onTelemetryTick(StudioState& state);
// Checks that the block is still the file's valid block and restores it when another process
// shortened, replaced or removed the file (publishing the configuration again); tells the page when
// that changes whether the block is available. Run by every telemetry tick and before each publish.
void checkSharedBlock(StudioState& state);
void exportPresetFile(StudioState& state);
void importPresetFile(StudioState& state);
// A file dialog could not be shown (why: error): an export goes to the page as a download instead,
// an import is reported as failed with the hint to choose the file in the page.
void onFileDialogUnavailable(StudioState& state, bool save, std::string_view error);
// A preset file the page uploaded from its own file input, under the name it had there.
void importUploadedPresetFile(StudioState& state, std::string_view fileName, std::string_view content);

// ---- tray menu ----

struct TrayMenuItem {
    int id = 0;  // 0 for a separator
    std::string text;
    bool checked = false;
    bool separator = false;
};
std::vector<TrayMenuItem> trayMenu(const StudioState& state);
void onTrayCommand(StudioState& state, int command);
// The command of a tray item named on the command line: "show", "bypass", "setup-help", "exit" or
// a built-in preset's id; 0 when the name is none of these.
int trayCommandForName(std::string_view name);

// ---- setup help ----

// The configurator's path beside the executable.
std::string configuratorPath(std::string_view exeDirectory);
// A program path as a command line of this platform's shell takes it, quoted.
std::string quotedCommandPath(std::string_view path);
// The help box's text: how to attach and detach with the configurator, in this platform's terms.
std::string setupHelpText(std::string_view exeDirectory);
void showSetupHelp(StudioState& state);

// ---- page protocol ----

void handleUiMessage(StudioState& state, std::string_view text);
std::string buildStateSync(const StudioState& state);
// Appends the TELEMETRY text of a snapshot to out (cleared first).
void buildTelemetry(const TelemetrySnapshot& snapshot, std::string& out);
// A failed operation's reason goes into an "error" member after "path"; without one the text is
// the plain six members.
std::string buildPresetIoResult(bool ok, std::string_view action, std::uint64_t count, std::string_view name,
                                std::string_view path, std::string_view error = {});
// STUDIO_INFO, the answer to REQUEST_STUDIO_INFO: whether file dialogs can be shown and the command
// line that starts the studio (for a page that outlives it).
std::string buildStudioInfo(const StudioState& state);
void postToUi(StudioState& state, std::string_view text);
void sendStateSync(StudioState& state);
void sendTelemetry(StudioState& state);
void sendPresetIoResult(StudioState& state, bool ok, std::string_view action, std::uint64_t count,
                        std::string_view name, std::string_view path, std::string_view error = {});
void publishConfig(StudioState& state);
void applyPresetById(StudioState& state, std::string_view id);

// ---- custom presets of the state ----

void loadCustomPresets(StudioState& state);

// One change of the custom presets (a save, a deletion, an import), made to the list as the file
// holds it; returns how many entries it removed on purpose.
using CustomPresetChange = std::function<std::size_t(std::vector<CustomPreset>& list)>;

// Makes change and mirrors the result into the file. Studios may share the file, so under its lock
// the file is read again and change is made to what it holds now: no studio's save undoes another's.
// A file that does not load (damaged, larger than 16 MiB) or from which this save would lose
// entries (elements that were skipped, entries beyond the limit that an insertion cuts) is kept
// aside first. The list in memory becomes the result also when the file cannot be written; false
// (reported in a message box) then.
bool updateCustomPresets(StudioState& state, const CustomPresetChange& change);

// ---- preset files ----

void finishExport(StudioState& state, const std::string& path);
void finishImport(StudioState& state, const std::string& path);
// The import after the text has been read: parses it, stores the presets and reports; reportedPath
// is what PRESET_IO_RESULT names.
void importPresetText(StudioState& state, std::string_view text, std::string_view fallbackName,
                      std::string_view reportedPath);

}  // namespace ostrel
