/*
 * Attaches an audio processing object to a render endpoint by rewriting the endpoint's effect
 * values in the registry, and undoes that from a backup file. Attach goes in a fixed order: stop
 * the audio service if asked, deploy and register the library, save the backup, rewrite the
 * values, start the service and probe the live audio graph. What a failed step undoes depends on
 * how far the run got, since before the rewrite there are no values to put back. The backup file
 * links the two directions: it has to exist before the rewrite, and both the rollback paths and
 * detach read it.
 */
#include "configurator/attach.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "apo/apo.h"
#include "configurator/audio_service.h"
#include "configurator/endpoints.h"
#include "configurator/fx_properties.h"
#include "os/atomic_file.h"
#include "os/dynamic_library.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/security.h"
#include "os/stop_signals.h"
#include "shared_state/shared_state.h"

namespace ostrel::configurator {

using namespace ostrel::os;
using namespace ostrel::system;

namespace {

// Waited after the stop request, before the library file is replaced and loaded.
constexpr auto kAfterStop = std::chrono::milliseconds(250);
// The loader's codes: no such module, and a file that is not a loadable library.
constexpr std::int32_t kErrorModNotFound = 126;
constexpr std::int32_t kErrorBadExeFormat = 193;
// Owner may read and write, nobody else has access.
constexpr unsigned kBackupFileMode = 0600;
// Everybody may read and execute the library, so a process under another account can load it, but
// writing stays with the owner.
constexpr unsigned kDeployedLibraryMode = 0755;

// Flushes at each call, so a message is out before a long step such as the service start or the
// probe begins.
void writeOut(Console console, const std::string& text) {
    console.out << text;
    console.out.flush();
}

void writeErr(Console console, const std::string& text) {
    console.err << text;
    console.err.flush();
}

std::string hex(HRESULT hr) {
    // A 32-bit value needs at most 8 hex digits and the terminator. Going through uint32_t keeps
    // the bits of a negative code: -2147467259 prints as 80004005.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
    return buffer;
}

// The identifier is raw user input that did not resolve, so it goes through printableId before it
// reaches the terminal.
void reportUnknownEndpoint(Console console, const std::string& endpointId) {
    writeErr(console, "[ERROR] Not a render endpoint of this machine: " + printableId(endpointId) + "\n");
}

// Lets the backup decoder read from an opened file and ask how much is left. It borrows the file
// by reference, so the file must outlive it.
class BackupFileSource final : public FxBackupSource {
public:
    explicit BackupFileSource(AdministratorFile& file) : file_(file) {}
    // Cannot wrap below zero, because read() refuses a request larger than what remains.
    std::uint64_t remaining() const override { return file_.size() - consumed_; }
    bool read(void* data, std::size_t size) override {
        // A request past the end is refused before the file is touched, and a failed read leaves
        // the count alone. With 100 bytes in the file and 90 consumed, a read of 16 fails and
        // remaining() stays 10.
        if (size > remaining() || !file_.read(data, size)) return false;
        consumed_ += size;
        return true;
    }

private:
    AdministratorFile& file_;
    std::uint64_t consumed_ = 0;
};

// Writes the saved values back and removes (or blanks) the effect values the backup does not hold.
// Every call is checked; the first failing value and its error are reported through failedName and
// the result, and the remaining values are still restored.
RegStatus restoreFxProperties(const RegKey& key, const std::vector<FxBackupEntry>& entries, std::string& failedName) {
    RegStatus first = kErrorSuccess;
    // Keeps the first failure and ignores later ones, so the reported name and error code belong
    // together.
    auto note = [&](RegStatus e, std::string_view name) {
        if (e != kErrorSuccess && first == kErrorSuccess) {
            first = e;
            failedName = std::string(name);
        }
    };
    auto inBackup = [&](std::string_view name) {
        for (const FxBackupEntry& e : entries) {
            if (regNamesEqual(e.name, name)) return true;
        }
        return false;
    };
    // Values that are in the backup are skipped here and written in the last loop. For the others
    // deletion is tried first; the placeholder text is written when the deletion reports an error,
    // and then the result of that write is what counts.
    for (const fx::StringPlaceholder& value : fx::kRestoredStrings) {
        if (inBackup(value.name)) continue;
        if (regDeleteValue(key, value.name) != kErrorSuccess) note(regSetString(key, value.name, value.text), value.name);
    }
    // Same scheme for the list values, with an empty list as the fallback.
    for (const char* name : fx::kRestoredLists) {
        if (inBackup(name)) continue;
        if (regDeleteValue(key, name) != kErrorSuccess) note(regSetMultiString(key, name, {}), name);
    }
    // Type and raw bytes go back as they were saved, without interpreting them, so a value of an
    // unexpected type survives the round trip.
    for (const FxBackupEntry& e : entries) {
        note(regSetValue(key, e.name, e.type, e.data.data(), static_cast<std::uint32_t>(e.data.size())), e.name);
    }
    return first;
}

// Attach's rewrite of the effect settings; stops at the first failure, naming the value.
RegStatus rewriteFxProperties(const RegKey& key, std::string& failedName) {
    // The registry call is an argument, so it has already run when this lambda is entered; the
    // lambda just attaches the value's name to a failure and passes the status on.
    auto set = [&](std::string_view name, RegStatus e) {
        if (e != kErrorSuccess) failedName = std::string(name);
        return e;
    };
    RegStatus e;
    if ((e = set(fx::kDisplayName, regSetString(key, fx::kDisplayName, fx::kDisplayNameText))) != kErrorSuccess) return e;
    if ((e = set(fx::kAssociation, regSetString(key, fx::kAssociation, fx::kNullGuidText))) != kErrorSuccess) return e;
    if ((e = set(fx::kFriendlyName, regSetString(key, fx::kFriendlyName, apo::kApoFriendlyName))) != kErrorSuccess) {
        return e;
    }
    for (const char* name : fx::kDeletedOnAttach) {
        e = regDeleteValue(key, name);
        // A value that is already absent is the wanted outcome, so "not found" does not stop the
        // rewrite.
        if (e != kErrorSuccess && e != kErrorFileNotFound) return set(name, e);
    }
    if ((e = set(fx::kEndpointEffect, regSetString(key, fx::kEndpointEffect, apo::kOstrelProApoClsidText))) !=
        kErrorSuccess) {
        return e;
    }
    const std::vector<std::string> modes(fx::kProcessingModes.begin(), fx::kProcessingModes.end());
    if ((e = set(fx::kEndpointEffectModes, regSetMultiString(key, fx::kEndpointEffectModes, modes))) != kErrorSuccess) {
        return e;
    }
    // The last write also supplies the result: success here means all the earlier steps succeeded
    // too, and failedName is left as the caller passed it.
    return set(fx::kSysFxDisabled, regSetDword(key, fx::kSysFxDisabled, 0));
}

// Whether a stop signal came (attach and detach defer them): then says so, and what happens instead
// of the rest, and the caller goes no further than undoing what it did.
bool interrupted(Console console, const std::string& consequence) {
    // Zero means that no signal came. Because signals are deferred, they take effect at these
    // calls, and the steps between two calls run to their end.
    const int signal = os::StopSignalDeferral::received();
    if (signal == 0) return false;
    writeErr(console, "[ERROR] Interrupted by signal " + std::to_string(signal) + "; " + consequence + "\n");
    return true;
}

// The probe's verdict on standard error, the trace on standard output.
void reportProbeFailure(Console console, const ProbeResult& probe) {
    writeErr(console, "[ERROR] Audio graph probe FAILED after attach:\n");
    writeErr(console, "        IAudioClient::Initialize HR = 0x" + hex(probe.audioClientHr) +
                          ", IAudioEndpointVolume HR = 0x" + hex(probe.endpointVolumeHr) + "\n");
    writeErr(console, std::string("        audiodg.exe entered DLL: ") + (probe.enteredDll ? "YES" : "NO") +
                          ", LockForProcess_OK: " + (probe.lockForProcessOk ? "YES" : "NO") + "\n");
    // The lock line is looked for only in lines that also count as entry, so "not entered" is
    // tested first. When both answers are YES no explanation is printed, and the two HRESULTs
    // above are the clue.
    if (!probe.enteredDll) {
        writeErr(console, "        Windows audiodg.exe did not load the APO DLL.\n");
    } else if (!probe.lockForProcessOk) {
        writeErr(console,
                 "        Windows audiodg.exe entered the DLL, but aborted before LockForProcess\n"
                 "        (on Windows 10/11, unsigned APOs are often rejected right after COM activation\n"
                 "        by Audio Engine code-integrity policy unless WHQL-signed).\n");
    }
    if (!probe.traceText.empty()) {
        console.out << "--- apo_trace.log ---\n";
        console.out.write(probe.traceText.data(), static_cast<std::streamsize>(probe.traceText.size()));
        console.out << "--- end trace ---\n";
        console.out.flush();
    }
}

}  // namespace

std::string defaultApoLibraryPath() { return joinPath(exeDirectory(), apo::kApoLibraryFileName); }

std::string deployedApoLibraryPath() { return joinPath(productDataFolder(), apo::kApoLibraryFileName); }

// A failed copy is a warning, not an error: the caller goes on with whichever path comes back and
// must register that one, not the path it passed in.
std::string deployApoDll(Console console, const std::string& source) {
    const std::string target = deployedApoLibraryPath();
    // Paths name files exactly here: another letter case is another file.
    if (source != target) {
        // The whole library is read into memory before the target is opened, so an unreadable
        // source leaves an earlier deployed copy untouched.
        std::string bytes, error;
        std::int32_t code = kFileOk;
        bool copied = readWholeFile(source, bytes, &code);
        if (copied) {
            // The copy gets its final rights from the start and replaces the target in one step, so
            // nobody can open it for writing in between, and a link at the target is never followed.
            auto file = AtomicFile::create(target, kDeployedLibraryMode, &error);
            // The chain stops at the first failure. The target changes at commit, so an incomplete
            // write does not damage the library already there.
            copied = file && file->write(bytes.data(), bytes.size(), &error) && file->commit(&error);
            // Fetched while the file object still exists, because its cleanup at the end of the
            // block could change the last error.
            if (!copied) code = lastFileError();
        }
        if (!copied) {
            writeErr(console, "[WARN] Could not overwrite " + target + " (err " + std::to_string(code) +
                                  "). Using source DLL directly.\n");
            return source;
        }
    }
    std::string ignored;
    // Also reached when the source already is the deployed path, so a library that was not copied
    // by this call gets the access rule too.
    applyFileAccess(productDataFolder(), apo::kApoLibraryFileName, AccessRule::DeployedLibrary, ignored);
    return target;
}

bool loadFxBackup(std::string_view endpointId, std::vector<FxBackupEntry>& entries, std::string* refusal) {
    // Cleared first, so a file that cannot be opened leaves the caller with an empty list and not
    // with entries from an earlier load.
    entries.clear();
    AdministratorFile file;
    std::string error;
    const AdministratorFile::Result opened = file.open(backupsDirectory(), backupFileName(endpointId), error);
    if (opened != AdministratorFile::Result::Opened) {
        // Other failures leave refusal as it was, so callers pass in an empty string and test it
        // for text afterwards.
        if (refusal != nullptr && opened == AdministratorFile::Result::Untrusted) *refusal = error;
        return false;
    }
    BackupFileSource source(file);
    return decodeFxBackup(source, entries);
}

bool saveFxBackup(const RegKey& fxProperties, std::string_view endpointId, std::string* refusal) {
    const std::string path = backupFilePath(endpointId);
    // The first backup keeps the state from before the first attach; it counts only when it loads.
    if (pathExists(path)) {
        // Decoded just to see whether it is valid; the entries are dropped. A file that exists but
        // does not load makes the save fail and stays in place, because overwriting it on a later
        // attach could store already rewritten values as the originals.
        std::vector<FxBackupEntry> existing;
        return loadFxBackup(endpointId, existing);
    }
    RegKeyInfo info;
    // Supplies the number of values, which bounds the loop below.
    if (regQueryInfoKey(fxProperties, info) != kErrorSuccess) return false;
    std::vector<FxBackupEntry> entries;
    for (std::uint32_t index = 0; index < info.valueCount; ++index) {
        FxBackupEntry e;
        const RegStatus status = regEnumValue(fxProperties, index, e.name, e.type, e.data);
        if (status == kErrorNoMoreItems) break;   // values removed meanwhile: the list is complete
        if (status != kErrorSuccess) return false;  // a value left out would be lost by the rewrite
        entries.push_back(std::move(e));
    }
    // A backup that the reader refuses could never be restored: the endpoint's settings would be
    // lost with the rewrite. Such settings are not backed up, and nothing is changed.
    if (const std::string limit = fxBackupLimitExceeded(entries); !limit.empty()) {
        if (refusal != nullptr) {
            *refusal = "Cannot back up the effect settings of endpoint " + std::string(endpointId) + ": " + limit + ".";
        }
        return false;
    }
    std::string error;
    // Failures of the key query, the enumeration and this write leave refusal untouched; the
    // caller then prints just its general message.
    if (!writeFileAtomically(path, encodeFxBackup(entries), kBackupFileMode, &error)) return false;
    // Only a backup that reads back as written is one.
    std::vector<FxBackupEntry> readBack;
    // The comparison covers the number, the order and the content of the entries, so a file that
    // decodes cleanly to something else is rejected as well.
    if (loadFxBackup(endpointId, readBack) && readBack == entries) return true;
    // Left in place, the file would be found by the next call and, if it decodes, be taken for the
    // valid first backup.
    removeFile(path);
    if (refusal != nullptr) *refusal = "The backup " + path + " does not read back as it was written.";
    return false;
}

// True means different things: with restartAudio the live probe passed, without it the values are
// written and take effect at the next service start. The checks up to the shared state file return
// directly, as nothing has been stopped yet.
bool attachEndpoint(Console console, const std::string& typedId, const std::string& dllPath, bool restartAudio,
                    bool autoRollback) {
    if (!isAdministrator()) {
        writeErr(console, "[ERROR] Administrator privileges are required to attach a Windows APO.\n");
        return false;
    }
    std::string endpointId;
    if (!resolveEndpointId(typedId, endpointId)) {
        reportUnknownEndpoint(console, typedId);
        return false;
    }
    std::string refusal;
    if (!initializeSharedStateFile(&refusal)) {
        if (!refusal.empty()) writeErr(console, "[ERROR] " + refusal + "\n");
        writeErr(console, "[ERROR] Failed to initialize shared IPC file.\n");
        return false;
    }
    // One controller serves the whole call: the stop records the dependent services in it, and the
    // start brings back exactly those.
    AudioServiceController controller;
    // Every way out after the stop brings the audio service back, whatever state the stop reached.
    auto fail = [&]() {
        // The result is not looked at, since the attach has failed either way. Without
        // restartAudio nothing was stopped, so there is nothing to start.
        if (restartAudio) controller.startAudioService();
        return false;
    };
    // Holds until rewriteFxProperties runs, so it is used for the two signal checks that come
    // before it.
    const std::string unchanged = restartAudio ? "the endpoint was not changed; starting the audio service again."
                                               : "the endpoint was not changed.";
    if (restartAudio) {
        // The service goes down before the library and the values change, so an engine started
        // afterwards begins with the complete new set and not with a half-written one.
        controller.stopAudioService(true);
        std::this_thread::sleep_for(kAfterStop);
    }
    if (interrupted(console, unchanged)) return fail();
    const std::string effectivePath = deployApoDll(console, dllPath);
    {
        DynamicLibrary library;
        if (!library.open(effectivePath)) {
            // The code is derived, not taken from the loader: a file that exists but does not load
            // gives 193, a missing one 126.
            const std::int32_t code = pathExists(effectivePath) ? kErrorBadExeFormat : kErrorModNotFound;
            writeErr(console, "[ERROR] Cannot load APO DLL: " + effectivePath + " (err " + std::to_string(code) + ")\n");
            return fail();
        }
        // The function pointer is valid only while the library is loaded, so the call has to come
        // before close(). The result is a plain number and can be examined afterwards.
        auto registerServer = reinterpret_cast<DllRegisterServerFn>(library.symbol(kDllRegisterServerName));
        if (registerServer == nullptr) {
            writeErr(console, "[ERROR] DllRegisterServer not found in: " + effectivePath + "\n");
            return fail();
        }
        const HRESULT hr = registerServer();
        library.close();
        if (failed(hr)) {
            writeErr(console, "[ERROR] DllRegisterServer failed with HRESULT 0x" + hex(hr) + "\n");
            return fail();
        }
    }
    std::string message;
    // Checked separately, so a success code from the library's own registration function is not
    // enough to go on.
    if (!checkApoRegistration(message)) {
        writeErr(console, "[ERROR] " + message + "\n");
        return fail();
    }
    // Last chance to stop without having touched the endpoint's key; the next check comes after
    // the rewrite and has to undo it.
    if (interrupted(console, unchanged)) return fail();
    RegKey key;
    // An existing key is opened as it is; only a missing one is created.
    RegStatus opened = regOpenKey(RegRoot::LocalMachine, fxPropertiesKeyPath(endpointId), kRegReadWrite, key);
    // Any other error, such as denied access, is kept and reported below. A newly created key has
    // no values, so its backup has no entries, and a restore then works through its
    // delete-or-blank loops alone.
    if (opened == kErrorFileNotFound) {
        opened = regCreateKey(RegRoot::LocalMachine, fxPropertiesKeyPath(endpointId), kRegReadWrite, key);
    }
    if (const RegStatus e = opened; e != kErrorSuccess) {
        writeErr(console, "[ERROR] Cannot open FxProperties for write (err " + std::to_string(e) + ").\n");
        return fail();
    }
    // Has to succeed before the first write. On a repeated attach the existing file is kept, so
    // the saved state does not become the one this program wrote itself.
    if (std::string why; !saveFxBackup(key, endpointId, &why)) {
        if (!why.empty()) writeErr(console, "[ERROR] " + why + "\n");
        writeErr(console, "[ERROR] Failed to save FxProperties backup before modification. Aborting.\n");
        return fail();
    }
    std::string failedName;
    // The rewrite may have stopped halfway, so the backup is written back at once through the key
    // that is still open. This does not depend on autoRollback: a partly rewritten endpoint is not
    // left as a choice.
    if (const RegStatus e = rewriteFxProperties(key, failedName); e != kErrorSuccess) {
        std::vector<FxBackupEntry> entries;
        std::string restoreFailed;
        const bool restored =
            loadFxBackup(endpointId, entries) && restoreFxProperties(key, entries, restoreFailed) == kErrorSuccess;
        writeErr(console, "[ERROR] Cannot write FxProperties value " + failedName + " of endpoint " + endpointId +
                              " (err " + std::to_string(e) + "); " +
                              (restored ? "restored the endpoint from its backup.\n"
                                        : "restoring the endpoint from its backup failed as well.\n"));
        return fail();
    }
    // Cut short before the live proof, the endpoint goes back to its backup (unless the rollback was
    // declined) and the audio service runs again, as after a failed proof.
    const std::string unproven = autoRollback
                                     ? "the attach is not proven; restoring the endpoint and starting the audio service."
                                     : "the attach is not proven; starting the audio service, the endpoint stays attached.";
    // Without a restart there is no live proof to wait for, so a completed rewrite stands even if
    // a signal came.
    if (restartAudio && interrupted(console, unproven)) {
        std::vector<FxBackupEntry> entries;
        std::string restoreFailed;
        // With autoRollback off the condition ends at once and neither call runs. The restore is
        // done here and not through detachEndpoint because the key is still open and the service
        // is still stopped; fail() then starts it.
        if (autoRollback && (!loadFxBackup(endpointId, entries) ||
                             restoreFxProperties(key, entries, restoreFailed) != kErrorSuccess)) {
            writeErr(console, "[ERROR] Cannot restore the endpoint " + endpointId + " from its backup.\n");
        }
        return fail();
    }
    // Closed before the service starts; a later rollback through detachEndpoint opens the key for
    // itself.
    key.close();
    writeOut(console, "[OK] Attached Ostrel PRO APO to endpoint " + endpointId + "\n     DLL: " + effectivePath +
                          "\n     Backup preserved at: " + backupFilePath(endpointId) + "\n");
    if (!restartAudio) {
        writeOut(console, "Run with --restart-audio or restart Windows Audio service to activate.\n");
        return true;
    }
    // The old log goes, and in its place comes an empty one that only an administrator can write:
    // the probe takes the lines of the restarted engine's process in it for proof.
    std::string movedAside, renewError;
    // Belongs between the stop and the start, so the new engine process writes into the fresh log.
    // A failure does not end the run here, because the service still has to be started; it makes
    // the verdict below negative instead.
    const bool logRenewed = renewApoTraceLog(movedAside, renewError);
    if (!movedAside.empty()) {
        writeErr(console, "[WARN] " + traceLogPath() + " was not created by an administrator; moved it aside to " +
                              movedAside + "\n");
    }
    if (!logRenewed) {
        writeErr(console, "[ERROR] Cannot replace the old trace log (" + renewError +
                              "); its lines cannot prove the audio graph.\n");
    }
    writeOut(console, "Starting Windows Audio service (Audiosrv)...\n");
    if (!controller.startAudioService()) {
        writeErr(console, "[WARN] Could not restart Audiosrv automatically. Restart Windows Audio service manually.\n");
        return false;
    }
    if (interrupted(console, unproven)) {
        // The service is running again at this point, so the rollback takes the full detach path,
        // which restores the values and restarts the service to make them effective.
        if (autoRollback) detachEndpoint(console, endpointId, true);
        return false;
    }
    writeOut(console, "[OK] Audiosrv restarted. Probing live audio graph & APO load...\n");
    ProbeResult probe;
    // The process id is queried after the start, so it belongs to the new process. The probe is
    // the left operand and therefore runs even if the log was not renewed, which gives the failure
    // report its data.
    const bool live = probeLiveAudioGraph(endpointId, audioServiceProcessId(), probe) && logRenewed;
    if (live) {
        writeOut(console, "[OK] Live audio graph verified: audiodg.exe initialized & locked OstrelProApo.dll.\n");
        return true;
    }
    reportProbeFailure(console, probe);
    if (autoRollback) {
        writeErr(console,
                 "[AUTO-ROLLBACK] Restoring original endpoint FxProperties so Windows volume stays unlocked...\n");
        // Loads the backup from the file again. Its outcome does not alter the result: the attach
        // counts as failed even after a complete rollback.
        detachEndpoint(console, endpointId, true);
    }
    return false;
}

// Nothing is changed until the backup has been decoded completely. The backup file is not deleted,
// so a later detach can use it again and a later attach keeps it.
bool detachEndpoint(Console console, const std::string& typedId, bool restartAudio) {
    if (!isAdministrator()) {
        writeErr(console, "[ERROR] Administrator privileges are required to detach a Windows APO.\n");
        return false;
    }
    std::string endpointId;
    if (!resolveEndpointId(typedId, endpointId)) {
        reportUnknownEndpoint(console, typedId);
        return false;
    }
    std::vector<FxBackupEntry> entries;
    std::string refusal;
    if (!loadFxBackup(endpointId, entries, &refusal)) {
        // Text is present here if the file was found but not trusted; the general message follows
        // in both cases.
        if (!refusal.empty()) writeErr(console, "[ERROR] " + refusal + "\n");
        writeErr(console, "[ERROR] Backup file not found or invalid for endpoint: " + endpointId + "\n");
        return false;
    }
    RegKey key;
    // Opened but never created: a missing key is an error here, whereas attach creates it.
    if (const RegStatus e = regOpenKey(RegRoot::LocalMachine, fxPropertiesKeyPath(endpointId), kRegReadWrite, key);
        e != kErrorSuccess) {
        writeErr(console, "[ERROR] Cannot open FxProperties for restore (err " + std::to_string(e) + ").\n");
        return false;
    }
    std::string failedName;
    // On failure the other values have still been written back, but the function returns before
    // the restart.
    if (const RegStatus e = restoreFxProperties(key, entries, failedName); e != kErrorSuccess) {
        writeErr(console, "[ERROR] Cannot restore FxProperties value " + failedName + " of endpoint " + endpointId +
                              " (err " + std::to_string(e) + ").\n");
        return false;
    }
    key.close();
    writeOut(console, "[OK] Restored original FxProperties for endpoint " + endpointId + "\n");
    // Comes after the values are back, so the restarted engine reads the restored ones. The result
    // of the restart is not part of the return value: true means that the values were restored.
    if (restartAudio) restartAudioService();
    return true;
}

}  // namespace ostrel::configurator
