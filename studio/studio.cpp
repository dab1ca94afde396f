/*
 * Runs the studio's logic between the page, the shared state block and the custom presets file.
 * Page messages enter through handleUiMessage, change the configuration and the active preset id
 * in StudioState, and go out again through publishConfig to the block and sendStateSync to the
 * page. Timer ticks bring telemetry from the block to the page. The functions share the one
 * StudioState and do not lock it, so calls on the same state must not overlap. startStudio has to
 * come first, since it opens the block and loads the presets, and stopStudio last.
 */
#include "studio/studio.h"

#include <chrono>
#include <iostream>
#include <map>

#include "config/eq_text.h"
#include "os/atomic_file.h"
#include "os/file_lock.h"
#include "os/paths.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "studio/preset_export.h"
#include "studio/preset_import.h"
#include "common/utf8.h"
#include "shared_state/telemetry_json.h"

namespace ostrel {

namespace {

// A clock set in the state replaces the system clock. The value feeds the ids of new presets and
// the setting aside of a presets file.
std::uint64_t nowMs(const StudioState& state) {
    if (state.clockMs) return state.clockMs();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// How long a save waits for another studio that is saving the same presets file.
constexpr std::chrono::milliseconds kPresetsLockWait{2000};

// How many entries of before (counted by id) are not in after.
std::size_t entriesGone(const std::vector<CustomPreset>& before, const std::vector<CustomPreset>& after) {
    // The keys are views of the ids in before and after, so both lists must outlive the map.
    // Counting handles repeated ids: a, a, b before and a, c after leave a = 1, b = 1 and c = -1,
    // so two entries are gone and the new c does not offset them.
    std::map<std::string_view, std::ptrdiff_t> count;
    for (const CustomPreset& entry : before) ++count[entry.id];
    for (const CustomPreset& entry : after) --count[entry.id];
    std::size_t gone = 0;
    for (const auto& [id, n] : count) {
        if (n > 0) gone += static_cast<std::size_t>(n);
    }
    return gone;
}

void logLine(const StudioState& state, std::string_view line) {
    if (state.log) {
        state.log(line);
    } else {
        std::cerr << "OstrelProStudio: " << line << '\n';
    }
}

// Without a window the text still reaches the log; the caption and the icon are dropped.
void messageBox(StudioState& state, std::string_view caption, std::string_view text, MessageIcon icon) {
    if (state.window != nullptr) {
        state.window->messageBox(caption, text, icon);
    } else {
        logLine(state, text);
    }
}

const char* describeBadInput(BadUiInput kind) {
    switch (kind) {
        case BadUiInput::TooLarge: return "larger than 1 MiB";
        case BadUiInput::TooDeep: return "nested too deeply";
        case BadUiInput::NotJson: return "not JSON";
        case BadUiInput::NotObject: return "not a JSON object";
        case BadUiInput::NoType: return "without a string \"type\"";
        case BadUiInput::UnknownType: return "of an unknown type";
        case BadUiInput::WrongMemberType: return "with a member of the wrong kind";
    }
    return "unusable";
}

// The kind's value is its bit in loggedBadInput, so a page that repeats a mistake causes one log
// line instead of a flood. A kind with value 3 uses the mask 8. The values must stay below 32, the
// width of the mask.
void noteBadInput(StudioState& state, BadUiInput kind) {
    const std::uint32_t bit = 1u << static_cast<unsigned>(kind);
    if ((state.loggedBadInput & bit) != 0) return;
    state.loggedBadInput |= bit;
    logLine(state, std::string("ignored a page message ") + describeBadInput(kind) +
                       " (further ones of this kind are not logged)");
}

// Deeper than the reader accepts? Counted outside strings, so the reason can be told apart from
// other parse failures.
bool nestedTooDeeply(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that an escaped quote does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The count is raised before the test, so exactly kMaxJsonDepth open brackets pass and
            // the next one ends the scan.
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// A string argument: its string when the member is a string, else empty. A present member of
// another kind is noted as bad input.
std::string stringArgument(StudioState& state, const JsonValue& message, std::string_view key) {
    const JsonValue* member = message.member(key);
    if (member == nullptr) return {};
    if (!member->isString()) noteBadInput(state, BadUiInput::WrongMemberType);
    return member->asString("");
}

void writePresetElement(JsonWriter& w, std::string_view id, std::string_view name, std::string_view description,
                        bool custom, const MasteringConfig& config) {
    w.beginObject();
    w.member("id", id).member("name", name).member("description", description).member("custom", custom);
    w.key("config").raw(writeConfigJson(config));
    w.endObject();
}

std::vector<FileFilter> exportFilters() {
    return {{"Ostrel PRO Preset (*.ostrelpreset)", "*.ostrelpreset"},
            {"JSON File (*.json)", "*.json"},
            {"All Files (*.*)", "*.*"}};
}

std::vector<FileFilter> importFilters() {
    return {{"Ostrel PRO Preset (*.ostrelpreset;*.json)", "*.ostrelpreset;*.json"},
            {"Parametric EQ (*.txt)", "*.txt"},
            {"All Files (*.*)", "*.*"}};
}

}  // namespace

// Offers the pending export to the page as a download.
void downloadExport(StudioState& state);

// ---- start and teardown ----

void startStudio(StudioState& state) {
    if (state.exeDirectory.empty()) state.exeDirectory = os::exeDirectory();
    // The state's configuration is offered as the block's first content, but what is read back
    // wins, so settings already held in the block survive a studio start. The active preset id is
    // then worked out by matching the record with the built-in presets.
    const SharedConfigRecord initial = toSharedRecord(state.config);
    if (openSharedState(state.block, true, &initial)) {
        SharedConfigRecord record;
        if (readConfigRecord(state.block, kConfigReadAttempts, record)) {
            state.config = fromSharedRecord(record);
            state.activePresetId = std::string(matchBuiltinPreset(record));
        }
    } else {
        logLine(state, "the shared state block is not available; changes stay inside the studio");
    }
    loadCustomPresets(state);
    // No page is connected yet; telemetry is requested once one is, in onWebViewReady or
    // showStudio.
    setTelemetryRequested(state.block, false);
}

void stopStudio(StudioState& state) {
    // The page is closed first because closeStudioUi still withdraws the telemetry request through
    // the block.
    closeStudioUi(state);
    closeSharedState(state.block);
}

// ---- the window's events ----

void showStudio(StudioState& state) {
    if (state.window == nullptr) return;
    state.windowShown = true;
    // Without a live page there is nobody to send to, so only the page is opened. Telemetry starts
    // when it connects and onWebViewReady runs, and the state follows when the page asks for it
    // with READY.
    if (!state.webViewLive) {
        state.window->openUi();
        return;
    }
    setTelemetryRequested(state.block, true);
    state.window->startTelemetryTimer();
    sendStateSync(state);
}

void onWebViewReady(StudioState& state) {
    // On this platform a page that connects is a window the user sees, so it counts as shown.
    state.windowShown = true;
    // This flag has to be set before anything is posted, because postToUi drops messages while it
    // is false.
    state.webViewLive = true;
    setTelemetryRequested(state.block, true);
    if (state.window != nullptr) state.window->startTelemetryTimer();
}

// Reached from closing, destroying and stopping, so it can run more than once for the same page;
// the webViewLive test lets closeUi run once per live page. The flag is cleared before closeUi, so
// a message posted during the closing is dropped and a nested call finds nothing left to close.
void closeStudioUi(StudioState& state) {
    if (state.window != nullptr) state.window->stopTelemetryTimer();
    setTelemetryRequested(state.block, false);
    if (state.webViewLive) {
        state.webViewLive = false;
        if (state.window != nullptr) state.window->closeUi();
    }
}

void onWindowClose(StudioState& state) {
    state.windowShown = false;
    closeStudioUi(state);
}

void onWindowDestroy(StudioState& state) {
    // The page is closed before the window is told to quit. The tray's exit command takes this
    // same way.
    closeStudioUi(state);
    if (state.window != nullptr) state.window->quit();
}

// The block is checked first, so that the telemetry is read from a block refreshed in the same
// tick.
void onTelemetryTick(StudioState& state) {
    checkSharedBlock(state);
    sendTelemetry(state);
}

void checkSharedBlock(StudioState& state) {
    // A block without a view is left alone, so a start without shared state is not retried at
    // every tick.
    if (state.block.view == nullptr) return;
    // The current configuration is passed along in case the block has to be set up again.
    const SharedConfigRecord record = toSharedRecord(state.config);
    const SharedStateHealth health = refreshSharedState(state.block, true, &record);
    // After a restore the studio's configuration is written once more, so that the block agrees
    // with what the studio shows. A read-only block is left as it is.
    if (health == SharedStateHealth::Restored && !state.block.readOnly) writeConfigRecord(state.block, record);
    const bool unavailable = health == SharedStateHealth::Unavailable;
    // Ticks repeat, so the log line and the state message are tied to a change: a block that stays
    // unavailable is reported at the first tick only.
    if (unavailable == state.blockUnavailable) return;
    state.blockUnavailable = unavailable;
    logLine(state, unavailable ? "shared state block " + sharedStateFilePath() + " is unavailable"
                               : "shared state block " + sharedStateFilePath() + " is available again");
    // ipcFileBacked in the state message depends on blockUnavailable, so the page needs a fresh
    // one after the flag changes.
    sendStateSync(state);
}

// ---- tray menu ----

std::vector<TrayMenuItem> trayMenu(const StudioState& state) {
    std::vector<TrayMenuItem> items;
    items.push_back({kCommandOpen, "Open Ostrel PRO Studio", false, false});
    items.push_back({kCommandBypass, "Bypass Master FX", state.config.output.bypass, false});
    // Command 0 marks a row without a command; trayCommandForName returns the same value for an
    // unknown name.
    items.push_back({0, "", false, true});
    const auto& presets = builtinPresets();
    for (std::size_t i = 0; i < presets.size(); ++i) {
        // The command is the base plus the preset's index, which onTrayCommand turns back into an
        // index. Both rely on builtinPresets keeping its order.
        items.push_back({kCommandPresetBase + static_cast<int>(i), presets[i].name,
                         state.activePresetId == presets[i].id, false});
    }
    items.push_back({0, "", false, true});
    items.push_back({kCommandSetupHelp, "Open Audio Endpoint Setup Help", false, false});
    items.push_back({kCommandExit, "Exit Studio (APO stays active)", false, false});
    return items;
}

void onTrayCommand(StudioState& state, int command) {
    switch (command) {
        case kCommandOpen:
            showStudio(state);
            return;
        case kCommandBypass:
            state.config.output.bypass = !state.config.output.bypass;
            publishConfig(state);
            sendStateSync(state);
            return;
        case kCommandSetupHelp:
            showSetupHelp(state);
            return;
        case kCommandExit:
            onWindowDestroy(state);
            return;
        default:
            break;
    }
    const auto& presets = builtinPresets();
    // The range test keeps the index inside the list: with three presets, base + 0 to base + 2 are
    // accepted and base + 3 is ignored.
    if (command >= kCommandPresetBase && command < kCommandPresetBase + static_cast<int>(presets.size())) {
        applyPresetById(state, presets[static_cast<std::size_t>(command - kCommandPresetBase)].id);
    }
}

// Maps the names a page may send to tray command numbers. Built-in presets go by their id; custom
// presets have no command, and a name that fits nothing gives 0, which handleUiMessage does not
// pass on.
int trayCommandForName(std::string_view name) {
    if (name == "show") return kCommandOpen;
    if (name == "bypass") return kCommandBypass;
    if (name == "setup-help") return kCommandSetupHelp;
    if (name == "exit") return kCommandExit;
    const auto& presets = builtinPresets();
    for (std::size_t i = 0; i < presets.size(); ++i) {
        if (name == presets[i].id) return kCommandPresetBase + static_cast<int>(i);
    }
    return 0;
}

// ---- setup help ----

std::string configuratorPath(std::string_view exeDirectory) {
    return os::joinPath(exeDirectory, kConfiguratorProgram);
}

std::string quotedCommandPath(std::string_view path) {
#ifdef _WIN32
    return "\"" + std::string(path) + "\"";
#else
    // Single quotes keep every character of the path as it is in a POSIX shell (a "$" or a "`" in
    // a folder name must not run anything when the line is pasted); a single quote itself is
    // closed, escaped and reopened.
    std::string out = "'";
    for (const char c : path) {
        if (c == '\'') {
            // The path /opt/it's becomes '/opt/it'\''s', which the shell joins into one word
            // again.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
#endif
}

std::string setupHelpText(std::string_view exeDirectory) {
    const std::string command = quotedCommandPath(configuratorPath(exeDirectory));
#ifdef _WIN32
    std::string text = "To attach Ostrel PRO system-wide on Windows:\n\n1. Open PowerShell as Administrator\n2. Run:\n";
    text += command;
    text += " attach --default --restart-audio\n\nTo restore original driver audio anytime:\n";
    text += command;
    text += " detach --all --restart-audio";
#else
    std::string text =
        "To attach Ostrel PRO system-wide:\n\n1. Open a terminal as the administrator (root, or the user who owns "
        "the system root)\n2. Run:\n";
    text += command;
    text += " attach --default --restart-audio\n\nTo restore the original audio anytime:\n";
    text += command;
    text += " detach --all --restart-audio";
#endif
    return text;
}

void showSetupHelp(StudioState& state) {
    messageBox(state, kSetupHelpCaption, setupHelpText(state.exeDirectory), MessageIcon::Information);
}

// ---- page protocol ----

void handleUiMessage(StudioState& state, std::string_view text) {
    // The size is tested before parsing, so an oversized message costs no parse.
    if (text.size() > kMaxUiMessageBytes) return noteBadInput(state, BadUiInput::TooLarge);
    JsonValue message;
    if (!parseJson(text, message)) {
        // The parser only says that it failed. The brackets are counted in a second pass, on this
        // path alone, to find the reason for the log.
        return noteBadInput(state, nestedTooDeeply(text) ? BadUiInput::TooDeep : BadUiInput::NotJson);
    }
    if (!message.isObject()) return noteBadInput(state, BadUiInput::NotObject);
    const JsonValue* typeMember = message.member("type");
    // A "type" that is not a string reads as the empty string, which names no message.
    if (typeMember == nullptr || !typeMember->isString()) return noteBadInput(state, BadUiInput::NoType);
    const std::string_view type = typeMember->stringView();

    if (type == "READY" || type == "REQUEST_STATE") {
        sendStateSync(state);
    } else if (type == "UPDATE_CONFIG") {
        const JsonValue* config = message.member("config");
        if (config == nullptr) return;
        // A wrong kind is noted but does not end the handling; the reader below still runs, with
        // the current configuration as its base.
        if (!config->isObject()) noteBadInput(state, BadUiInput::WrongMemberType);
        state.config = readConfigJson(*config, state.config);
        const JsonValue* presetId = message.member("presetId");
        if (presetId != nullptr && presetId->isString()) {
            state.activePresetId = std::string(presetId->stringView());
        } else {
            if (presetId != nullptr) noteBadInput(state, BadUiInput::WrongMemberType);
            // Settings sent without a usable preset id no longer belong to a named preset.
            state.activePresetId = "custom";
        }
        // The change came from the page, so no state message goes back from here, unlike
        // SET_BYPASS below.
        publishConfig(state);
    } else if (type == "APPLY_PRESET") {
        // Without this test stringArgument would turn a missing member into an empty id and the
        // lookup would run for it.
        if (!message.has("presetId")) return;
        applyPresetById(state, stringArgument(state, message, "presetId"));
    } else if (type == "SET_BYPASS") {
        const JsonValue* bypass = message.member("bypass");
        if (bypass == nullptr) return;
        if (!bypass->isBool()) noteBadInput(state, BadUiInput::WrongMemberType);
        state.config.output.bypass = bypass->asBool(false);
        publishConfig(state);
        sendStateSync(state);
    } else if (type == "SAVE_CUSTOM_PRESET") {
        const std::string name = stringArgument(state, message, "name");
        const std::string targetId = stringArgument(state, message, "targetId");
        const JsonValue* config = message.member("config");
        // Without a config member the settings in use are stored.
        const MasteringConfig toStore = config ? readConfigJson(*config, state.config) : state.config;
        if (trimPresetName(name).empty()) return;  // stores nothing, sends nothing
        UpsertResult result;
        // The change may run on a list just read from the file instead of the one in memory. The
        // new id is therefore made inside, against the list it will join, and result carries the
        // outcome out.
        const bool saved = updateCustomPresets(state, [&](std::vector<CustomPreset>& list) {
            result = upsertCustomPreset(list, targetId, name, toStore, newCustomPresetId(list, nowMs(state)),
                                        kCustomPresetLimit);
            // Zero says that no entry was removed on purpose, so updateCustomPresets can treat
            // entries lost from an overfull file as unintended.
            return std::size_t{0};
        });
        // The stored preset becomes active even when saved is false, because updateCustomPresets
        // changes the list in memory in either case.
        state.activePresetId = result.id;
        state.config = result.config;
        publishConfig(state);
        sendStateSync(state);
        sendPresetIoResult(state, saved, result.overwrite ? "overwrite" : "save", saved ? 1 : 0, result.name, "");
    } else if (type == "DELETE_CUSTOM_PRESET") {
        const std::string id = stringArgument(state, message, "presetId");
        updateCustomPresets(state, [&](std::vector<CustomPreset>& list) {
            const std::size_t before = list.size();
            removeCustomPresets(list, id);
            // Reports the intended removals: a list going from 5 entries to 4 returns 1, so that
            // this deletion is not taken for a loss.
            return before - list.size();
        });
        // Only the link to the deleted preset is dropped; the settings it gave stay in force.
        if (state.activePresetId == id) state.activePresetId = "custom";
        sendStateSync(state);
    } else if (type == "EXPORT_PRESET_FILE") {
        const JsonValue* name = message.member("name");
        if (name != nullptr && !name->isString()) noteBadInput(state, BadUiInput::WrongMemberType);
        // Name and settings are copied at the time of the request, so an UPDATE_CONFIG that
        // arrives while the user picks a file does not alter the export.
        state.pendingExport.name =
            name != nullptr && name->isString() ? std::string(name->stringView()) : std::string(kDefaultPresetName);
        const JsonValue* config = message.member("config");
        state.pendingExport.config = config ? readConfigJson(*config, state.config) : state.config;
        if (state.window != nullptr) state.window->postExportRequest();
    } else if (type == "IMPORT_PRESET_FILE") {
        if (state.window != nullptr) state.window->postImportRequest();
    } else if (type == "REQUEST_STUDIO_INFO") {
        postToUi(state, buildStudioInfo(state));
    } else if (type == "TRAY_COMMAND") {
        // The tray menu's commands, offered in the page on platforms without a tray.
        const int command = trayCommandForName(stringArgument(state, message, "command"));
        if (command != 0) onTrayCommand(state, command);
    } else {
        noteBadInput(state, BadUiInput::UnknownType);
    }
}

std::string buildStateSync(const StudioState& state) {
    std::string out;
    JsonWriter w(out);
    w.beginObject();
    w.member("type", "STATE_SYNC").member("activePresetId", state.activePresetId);
    // All three must hold: a mapped view, a file behind it, and no failure at the latest check.
    // The page can thus see when its changes stay inside the studio.
    w.member("ipcFileBacked", state.block.view != nullptr && state.block.fileBacked && !state.blockUnavailable);
    w.member("configuratorPath", configuratorPath(state.exeDirectory));
    w.key("config").raw(writeConfigJson(state.config));
    w.key("presets").beginArray();
    // Built-in presets come before custom ones, the same order in which applyPresetById looks an
    // id up.
    for (const PresetDefinition& preset : builtinPresets()) {
        writePresetElement(w, preset.id, preset.name, preset.description, false, preset.config);
    }
    for (const CustomPreset& preset : state.customPresets) {
        writePresetElement(w, preset.id, preset.name, kCustomPresetDescription, true, preset.config);
    }
    w.endArray();
    w.endObject();
    return out;
}

void buildTelemetry(const TelemetrySnapshot& s, std::string& out) {
    // Members in the order of the telemetry table, which is the snapshot's order.
    out.clear();
    JsonWriter w(out);
    w.beginObject().member("type", "TELEMETRY");
    writeTelemetryMembers(w, s, true);
    w.endObject();
}

std::string buildPresetIoResult(bool ok, std::string_view action, std::uint64_t count, std::string_view name,
                                std::string_view path, std::string_view error) {
    std::string out;
    JsonWriter w(out);
    w.beginObject().member("type", "PRESET_IO_RESULT").member("ok", ok).member("action", action);
    w.key("count").unsignedInteger(count);
    w.member("name", name).member("path", path);
    if (!error.empty()) w.member("error", error);
    w.endObject();
    return out;
}

std::string buildStudioInfo(const StudioState& state) {
    // The window's own answer is not enough: once a dialog has failed, fileDialogsFailed overrules
    // it, and the page is told to handle files itself.
    const bool dialogs = state.window != nullptr && state.window->fileDialogsAvailable() && !state.fileDialogsFailed;
    std::string out;
    JsonWriter w(out);
    w.beginObject().member("type", "STUDIO_INFO").member("fileDialogs", dialogs);
    w.member("studioCommand", quotedCommandPath(os::joinPath(state.exeDirectory, kStudioProgram))).endObject();
    return out;
}

void postToUi(StudioState& state, std::string_view text) {
    // Messages without a live page are dropped, not queued. A page that connects later gets the
    // complete state by asking for it, so nothing has to be replayed.
    if (!state.webViewLive || state.window == nullptr) return;
    // The page's channel carries UTF-8 only: a name cut inside a character or an escaped lone
    // surrogate would make the browser drop the connection.
    if (isValidUtf8(text)) {
        state.window->postToUi(text);
    } else {
        state.window->postToUi(makeValidUtf8(text));
    }
}

void sendStateSync(StudioState& state) {
    // postToUi makes the same test, but here it saves building the whole state text with every
    // preset for nobody.
    if (!state.webViewLive) return;
    postToUi(state, buildStateSync(state));
}

void sendTelemetry(StudioState& state) {
    if (!state.webViewLive || state.window == nullptr || state.block.view == nullptr) return;
    TelemetrySnapshot snapshot;
    // When no snapshot can be read within the allowed attempts, this tick sends nothing and the
    // next one tries again.
    if (!readTelemetry(state.block, kTelemetryReadAttempts, snapshot)) return;
    // One buffer for the life of the process: a tick allocates nothing once it has grown.
    static thread_local std::string text;
    buildTelemetry(snapshot, text);
    // This path does not pass through the UTF-8 check in postToUi, so the telemetry members have
    // to be valid UTF-8 as written.
    state.window->postTelemetryToUi(text);
}

void sendPresetIoResult(StudioState& state, bool ok, std::string_view action, std::uint64_t count,
                        std::string_view name, std::string_view path, std::string_view error) {
    if (!state.webViewLive) return;
    postToUi(state, buildPresetIoResult(ok, action, count, name, path, error));
}

void publishConfig(StudioState& state) {
    const SharedConfigRecord record = toSharedRecord(state.config);
    // Without a writable block the change stays in the studio's own state, which the page still
    // sees through sendStateSync.
    if (state.block.view == nullptr || state.block.readOnly) return;
    // Refreshing before the write means that the record goes to the block as it is now, not as it
    // was at the last tick. This can itself send a state message when the availability changes.
    checkSharedBlock(state);
    writeConfigRecord(state.block, record);
}

void applyPresetById(StudioState& state, std::string_view id) {
    // Built-in presets are searched first, so a custom preset with the same id is not reached. An
    // unknown id changes nothing and sends nothing.
    if (const PresetDefinition* preset = findBuiltinPreset(id)) {
        state.config = preset->config;
        state.activePresetId = preset->id;
    } else if (const CustomPreset* custom = findCustomPreset(state.customPresets, id)) {
        state.config = custom->config;
        state.activePresetId = custom->id;
    } else {
        return;
    }
    publishConfig(state);
    sendStateSync(state);
}

// ---- custom presets of the state ----

void loadCustomPresets(StudioState& state) {
    // A path set beforehand is kept; the default is filled in only when there is none.
    if (state.customPresetsPath.empty()) state.customPresetsPath = customPresetsFilePath();
    std::string error;
    std::size_t skipped = 0;
    const PresetsFileLoad load = readCustomPresetsFile(state.customPresetsPath, state.customPresets, error, &skipped);
    // Trouble is only logged at this point. The next save reads the file again in
    // updateCustomPresets and sets it aside there if it is still unusable.
    if (load == PresetsFileLoad::Damaged) {
        logLine(state, "the custom presets file " + state.customPresetsPath + " " + error +
                           "; it will be kept aside before the presets are saved again");
    } else if (skipped > 0) {
        logLine(state, "the custom presets file " + state.customPresetsPath + " holds " + std::to_string(skipped) +
                           " unusable entries; it will be kept aside before the presets are saved again");
    }
}

// Applies change and saves the outcome in the order lock, read, change, set aside, write. Reading
// again under the lock keeps presets that another studio has saved since; writing the list in
// memory would lose them. change runs exactly once and must return how many entries it removed on
// purpose. False means that the file was not written, yet the list in memory has changed in either
// case, so callers use the result for reporting only.
bool updateCustomPresets(StudioState& state, const CustomPresetChange& change) {
    if (state.customPresetsPath.empty()) state.customPresetsPath = customPresetsFilePath();
    const std::string& path = state.customPresetsPath;
    std::string error;
    const std::optional<os::FileLock> lock =
        os::FileLock::acquire(path + std::string(kLockFileSuffix), kPresetsLockWait, error);
    // Without the lock the file is neither read nor written, since another studio may be in the
    // middle of its own save. The change is applied in memory alone.
    if (!lock) {
        change(state.customPresets);
        messageBox(state, kStudioTitle, "The custom presets could not be saved: " + error, MessageIcon::Error);
        return false;
    }

    // What the file holds now; the list in memory when there is no file or it does not load.
    std::vector<CustomPreset> list;
    std::size_t skipped = 0;
    const PresetsFileLoad load = readCustomPresetsFile(path, list, error, &skipped);
    std::string asideReason;
    if (load != PresetsFileLoad::Loaded) {
        list = state.customPresets;
        // Only a damaged file gets a reason to be kept aside. When there is simply no file, the
        // reason stays empty and the write below creates one.
        if (load == PresetsFileLoad::Damaged) asideReason = "could not be read";
    } else if (skipped > 0) {
        asideReason = "held " + std::to_string(skipped) + " unusable entries";
    }
    std::optional<std::vector<CustomPreset>> before;
    // The copy is needed only for a file that already exceeds the limit, where bringing the list
    // down to size could drop presets nobody asked to delete.
    if (load == PresetsFileLoad::Loaded && list.size() > kCustomPresetLimit) before = list;
    const std::size_t removed = change(list);
    // Entries missing beyond the intended removals count as losses. If three ids are gone and
    // change reported one, the old file is kept aside so that the other two can be recovered; if
    // it reported three, the file is simply rewritten. A reason found earlier takes precedence.
    if (asideReason.empty() && before && entriesGone(*before, list) > removed) {
        asideReason = "held more than " + std::to_string(kCustomPresetLimit) + " presets";
    }
    // The list in memory says what the file will hold (which is valid UTF-8).
    for (CustomPreset& entry : list) {
        if (!isValidUtf8(entry.id)) entry.id = makeValidUtf8(entry.id);
        if (!isValidUtf8(entry.name)) entry.name = makeValidUtf8(entry.name);
    }
    // Set before the steps that can fail, so the studio shows the change even when saving does not
    // succeed.
    state.customPresets = list;

    if (!asideReason.empty()) {
        std::string aside;
        // The old file has to be kept under another name before the write below replaces it. If
        // that fails, nothing is written, because the write would destroy what might still be
        // recovered.
        if (!setDamagedFileAside(path, nowMs(state), aside, error)) {
            messageBox(state, kStudioTitle,
                       "The custom presets were not saved: the file that " + asideReason +
                           " could not be kept aside (" + error + ").",
                       MessageIcon::Error);
            return false;
        }
        messageBox(state, kStudioTitle,
                   "The custom presets file " + asideReason + " and was kept as " + aside +
                       "; a new one was written with the presets shown now.",
                   MessageIcon::Warning);
    }
    if (!writeCustomPresetsFile(path, list, error)) {
        messageBox(state, kStudioTitle, "The custom presets could not be saved: " + error, MessageIcon::Error);
        return false;
    }
    return true;
}

// ---- preset files ----

void exportPresetFile(StudioState& state) {
    // One file dialog at a time: export and import share dialogOpen, and a request made while it
    // is set is ignored.
    if (state.window == nullptr || state.dialogOpen) return;
    if (!state.window->fileDialogsAvailable() || state.fileDialogsFailed) return downloadExport(state);
    state.dialogOpen = true;
    const std::string suggested = sanitizeFileName(state.pendingExport.name) + std::string(kPresetFileExtension);
    state.window->chooseSaveFile(suggested, exportFilters(), "ostrelpreset",
                                 [&state](std::optional<std::string> path) {
                                     state.dialogOpen = false;
                                     if (path) finishExport(state, *path);
                                 });
}

void importPresetFile(StudioState& state) {
    if (state.window == nullptr || state.dialogOpen) return;
    if (!state.window->fileDialogsAvailable() || state.fileDialogsFailed) {
        // The page takes imports through its own file input; one asking anyway learns it here.
        postToUi(state, buildStudioInfo(state));
        // A result is sent even though nothing was attempted, so that the page is not left waiting
        // for an answer.
        return sendPresetIoResult(state, false, "import", 0, "", "",
                                  "no file dialog can be shown here; choose the file in the page");
    }
    state.dialogOpen = true;
    state.window->chooseOpenFile(importFilters(), [&state](std::optional<std::string> path) {
        state.dialogOpen = false;
        // As with the export, a dialog closed without a choice ends here without a message.
        if (path) finishImport(state, *path);
    });
}

void onFileDialogUnavailable(StudioState& state, bool save, std::string_view error) {
    // From here on exportPresetFile and importPresetFile no longer try a dialog, and
    // buildStudioInfo reports fileDialogs as false.
    state.fileDialogsFailed = true;
    logLine(state, "no file dialog could be shown (" + std::string(error) + "); the page handles files itself");
    postToUi(state, buildStudioInfo(state));
    // An export can go on at once because its content is waiting in pendingExport. An import
    // cannot, since the user has yet to pick a file in the page.
    if (save) return downloadExport(state);
    sendPresetIoResult(state, false, "import", 0, "", "",
                       "no file dialog could be shown (" + std::string(error) + "); press Import again to choose the file in the page");
}

void downloadExport(StudioState& state) {
    const std::string& name = state.pendingExport.name;
    const std::string fileName = sanitizeFileName(name) + std::string(kPresetFileExtension);
    const std::string href = state.window == nullptr ? std::string()
                                                      : state.window->offerDownload(fileName, "application/json; charset=utf-8",
                                                                                    buildPresetFile(name, state.pendingExport.config));
    // An empty href stands for both a missing window and a window that could not offer the file.
    if (href.empty()) {
        return sendPresetIoResult(state, false, "export", 0, name, "", "no file dialog can be shown and the page cannot download");
    }
    std::string out;
    JsonWriter w(out);
    w.beginObject().member("type", "PRESET_DOWNLOAD").member("name", name).member("fileName", fileName);
    w.member("href", href).endObject();
    postToUi(state, out);
    // Success means that the download was offered to the page; whether the browser stored it is
    // not known here. The file name takes the place of the path, which the studio does not learn.
    sendPresetIoResult(state, true, "export", 1, name, fileName);
}

void finishExport(StudioState& state, const std::string& path) {
    // Built from the copy made when the export was requested, not from the settings in use by the
    // time the dialog closes.
    const std::string text = buildPresetFile(state.pendingExport.name, state.pendingExport.config);
    std::string error;
    const bool ok = os::writeFileAtomically(path, text, 0644, &error);
    if (!ok) logLine(state, "the preset file was not written: " + error);
    sendPresetIoResult(state, ok, "export", ok ? 1 : 0, state.pendingExport.name, path, ok ? "" : error);
}

void finishImport(StudioState& state, const std::string& path) {
    std::string text, error;
    if (!readImportFile(path, text, error)) {
        logLine(state, "the preset file " + path + " was not imported: " + error);
        return sendPresetIoResult(state, false, "import", 0, "", path, error);
    }
    // The file's base name serves entries without a name of their own, so "Mix.json" gives "Mix".
    // The full path is passed only for reporting.
    importPresetText(state, text, fileBaseName(path), path);
}

// Takes a file that the page has already read and sent. fileName is used for naming and reporting
// only; nothing is opened under it.
void importUploadedPresetFile(StudioState& state, std::string_view fileName, std::string_view content) {
    // The same rules as for a file read here: not empty, not too large, a byte order mark dropped.
    const char* problem = content.empty() ? "the file is empty"
                          : content.size() > kMaxImportFileBytes ? "the file is larger than 2 MiB"
                                                                 : nullptr;
    if (problem != nullptr) return sendPresetIoResult(state, false, "import", 0, "", fileName, problem);
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    importPresetText(state, content, fileBaseName(fileName), fileName);
}

void importPresetText(StudioState& state, std::string_view text, std::string_view fallbackName,
                      std::string_view reportedPath) {
    const std::string path(reportedPath);
    std::vector<ImportEntry> entries;
    std::string error;
    // Parsing finishes before updateCustomPresets takes the lock, so a refused file leaves the
    // presets untouched.
    if (!parseImportText(text, fallbackName, state.config, entries, error)) {
        logLine(state, "the preset file " + path + " was not imported: " + error);
        // An equaliser text also gets a message box, whose error can name the refused line; a JSON
        // failure is told through the log and the result message alone.
        if (looksLikeEqText(text)) messageBox(state, kStudioTitle, "The EQ file was not imported: " + error, MessageIcon::Warning);
        return sendPresetIoResult(state, false, "import", 0, "", path, error);
    }
    UpsertResult first;
    const bool saved = updateCustomPresets(state, [&](std::vector<CustomPreset>& list) {
        // One stamp serves the whole import and is made against the list being changed. With stamp
        // 1700000000000 and two entries the ids are custom-1700000000000-1 and
        // custom-1700000000000-0.
        const std::string stamp = std::to_string(newImportStamp(list, nowMs(state)));
        // Counts down without wrapping the unsigned index: three entries give k = 2, 1, 0. The
        // first entry is stored last, so no later insertion of the same import can change what
        // first describes.
        for (std::size_t k = entries.size(); k-- > 0;) {
            UpsertResult result = upsertCustomPreset(list, "", entries[k].name, entries[k].config,
                                                     "custom-" + stamp + "-" + std::to_string(k), kCustomPresetLimit);
            if (k == 0) first = std::move(result);
        }
        return std::size_t{0};
    });
    // The first imported preset becomes active even when saving failed, because the list in memory
    // has taken the entries anyway.
    if (!first.id.empty()) {
        state.activePresetId = first.id;
        state.config = first.config;
    }
    publishConfig(state);
    sendStateSync(state);
    // A failed save reports a count of 0, although the imported presets remain usable in this
    // session.
    sendPresetIoResult(state, saved, "import", saved ? entries.size() : 0, first.name, path,
                       saved ? "" : "the custom presets could not be saved");
}

}  // namespace ostrel
