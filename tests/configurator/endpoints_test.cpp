// list and status on prepared registries (attached, restored, inactive and unnamed endpoints, the
// ways an endpoint counts as attached), and the argument rules of attach and detach, including the
// refusal of identifiers that are not render endpoints of the machine.
#include <gtest/gtest.h>

#include <string>

#include "configurator/fx_backup.h"
#include "tests/configurator/configurator_fixture.h"

using namespace ostrel::configurator_test;
using ostrel::system::kRegDword;
using ostrel::system::kRegMultiSz;
using ostrel::system::kRegSz;
using ostrel::system::regDwordData;
using ostrel::system::regMultiSzData;

namespace {

// The class identifier by which the program recognises its own effect on an endpoint; status
// prints it too.
constexpr const char* kClsid = "{25020B2B-F44B-47E0-B892-416DEBF84CF5}";
// Stands for some other effect's identifier, so an endpoint that holds only this one must not
// count as attached.
constexpr const char* kOther = "{11112222-3333-4444-5555-666677778888}";
// These four value names share one property identifier and differ in the number after the comma.
// Numbers 7 and 5 hold a single identifier, 13 and 15 a list; all but 13 count as an attachment.
constexpr const char* kEffect7 = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7";
constexpr const char* kEffect5 = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";
constexpr const char* kList13 = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13";
constexpr const char* kList15 = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},15";
// The endpoint's own name, printed first by list and alone by status. The value below supplies the
// part that list puts in brackets.
constexpr const char* kDesc = "{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr const char* kIface = "{b3f8fa53-0004-438e-9003-51a46e139bfc},6";

// Endpoint identifiers, in the registry's enumeration order.
constexpr const char* kA = "{a0000000-0000-0000-0000-000000000001}";  // attached (lower-case CLSID), backup, default
constexpr const char* kB = "{b0000000-0000-0000-0000-000000000002}";  // active, no Properties key at all
constexpr const char* kC = "{c0000000-0000-0000-0000-000000000003}";  // inactive, nothing else: not listed
constexpr const char* kD = "{d0000000-0000-0000-0000-000000000004}";  // inactive, restored (backup, other effect)
constexpr const char* kE = "{e0000000-0000-0000-0000-000000000005}";  // no description; ,5 names us, ,7 another
constexpr const char* kF = "{f0000000-0000-0000-0000-000000000006}";  // composite list ,15 names us last
constexpr const char* kG = "{f1000000-0000-0000-0000-000000000007}";  // only ,13 names us; DeviceState a string

std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Seven endpoints, each a different mix of state, names, effect values and backup, shared by the
// tests below. Expected outputs depend on this exact set, so a new endpoint here also changes the
// list and status texts.
class Endpoints : public ConfiguratorTest {
protected:
    void SetUp() override {
        ConfiguratorTest::SetUp();
        // A skip in the base class only returns from that function; without this check the setup
        // would carry on with an unprepared system.
        if (IsSkipped()) return;
        declareIdleAudioService();
        // The lower-case class identifier makes the ATTACHED tag depend on a comparison that
        // ignores letter case.
        addEndpoint(kA, 1, {sz(kDesc, "Speakers"), sz(kIface, "Realtek Audio")}, {sz(kEffect7, lower(kClsid))});
        addEndpoint(kB, 1, {}, {});
        addEndpoint(kC, 4, {sz(kDesc, "Old Headset")}, {});
        addEndpoint(kD, 8, {sz(kDesc, "Dock")}, {sz(kEffect7, kOther)});
        // One matching value is enough: number 7 names another effect, yet number 5 makes the
        // endpoint attached.
        addEndpoint(kE, 1, {sz(kIface, "USB")}, {sz(kEffect7, kOther), sz(kEffect5, kClsid)});
        addEndpoint(kF, 1, {sz(kDesc, "HDMI")},
                    {{kList15, kRegMultiSz, regMultiSzData({kOther, "{00000000-1111-2222-3333-444444444444}", kClsid})}});
        addEndpoint(kG, 1, {sz(kDesc, "Line")}, {{kList13, kRegMultiSz, regMultiSzData({kClsid})}});
        // Replaces the numeric state with the text "1". The endpoint is then missing from the
        // list, which shows two things at once: a string does not count as active, and a match in
        // number 13 does not count as attached.
        setValues(std::string(ostrel::system::kRenderEndpointsKey) + "\\" + kG, {sz("DeviceState", "1")});
        setDefaultEndpoint(kA);
        fs::create_directories(sys.productFolder() / "backups");
        // An empty backup is enough, since list and status report only that the file is there.
        for (const char* id : {kA, kD}) writeFile(backupFile(id), ostrel::configurator::encodeFxBackup({}));
    }
};

TEST_F(Endpoints, ListShowsActiveAttachedAndBackedUpEndpointsWithTheirTags) {
    // An endpoint is listed if it is active, attached or backed up. kD is inactive and carries
    // another effect, so its backup alone brings it in; kC and kG meet none of the three. Missing
    // names become "(Unnamed)" and "(Audio)".
    const std::string expected = std::string(kA) + " | Speakers (Realtek Audio) [DEFAULT] [ACTIVE] [OSTREL ATTACHED] [BACKUP]\n" +
                                 kB + " | (Unnamed) (Audio) [ACTIVE]\n" + kD + " | Dock (Audio) [INACTIVE] [BACKUP]\n" + kE +
                                 " | (Unnamed) (USB) [ACTIVE] [OSTREL ATTACHED]\n" + kF +
                                 " | HDMI (Audio) [ACTIVE] [OSTREL ATTACHED]\n";
    const RunResult r = run("list");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // Any user may list; the backups are the administrators' and invisible to others.
    fs::permissions(sys.productFolder() / "backups", fs::perms::owner_all);
    const RunResult user = run("list", kAsNobody);
    EXPECT_EQ(user.code, 0);
    // Without sight of the backups, kA loses only its tag, while kD disappears because nothing
    // else qualified it.
    EXPECT_EQ(user.out, std::string(kA) + " | Speakers (Realtek Audio) [DEFAULT] [ACTIVE] [OSTREL ATTACHED]\n" + kB +
                            " | (Unnamed) (Audio) [ACTIVE]\n" + kE + " | (Unnamed) (USB) [ACTIVE] [OSTREL ATTACHED]\n" +
                            kF + " | HDMI (Audio) [ACTIVE] [OSTREL ATTACHED]\n");
}

TEST_F(Endpoints, StatusReportsRegistrationTheSharedFileAndAttachments) {
    RunResult r = run("status");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // Status leaves out kB, which is active but neither attached nor backed up. kD has a backup
    // without our identifier and so reads RESTORED. A missing description stays empty here instead
    // of becoming "(Unnamed)".
    const std::string attachments = std::string("  Endpoint ") + kA + " (Speakers): ATTACHED [BACKUP PRESENT]\n" +
                                    "  Endpoint " + kD + " (Dock): RESTORED [BACKUP PRESENT]\n" + "  Endpoint " + kE +
                                    " (): ATTACHED\n" + "  Endpoint " + kF + " (HDMI): ATTACHED\n";
    EXPECT_EQ(r.out, std::string("COM CLSID ") + kClsid + ": NOT REGISTERED\n" +
                         "APO Engine Registry (HKCR\\AudioEngine\\AudioProcessingObjects): Missing HKCR\\CLSID\\" + kClsid +
                         "\\InprocServer32\n" + "Shared IPC File (" + sys.sharedFile().string() +
                         "): NOT INITIALIZED\n" + "Audio Service (Audiosrv): STOPPED\n" + attachments);
    // Registered (the engine key still missing) and initialised.
    setValues(std::string("SOFTWARE\\Classes\\CLSID\\") + kClsid + "\\InprocServer32", {sz("", "/opt/x/OstrelProApo.so")});
    // An empty file already counts as PRESENT: status looks at existence, not content.
    writeFile(sys.sharedFile(), "");
    r = run("status", kAsNobody);
    EXPECT_EQ(r.code, 0);
    // The engine line names the first missing key only, so it moves on once the class key exists.
    // The backup tags remain for the ordinary user because this test leaves the backups folder
    // readable.
    EXPECT_EQ(r.out, std::string("COM CLSID ") + kClsid + ": /opt/x/OstrelProApo.so\n" +
                         "APO Engine Registry (HKCR\\AudioEngine\\AudioProcessingObjects): Missing HKCR\\AudioEngine\\"
                         "AudioProcessingObjects\\" +
                         kClsid + "\n" + "Shared IPC File (" + sys.sharedFile().string() + "): PRESENT\n" + "Audio Service (Audiosrv): STOPPED\n" + attachments);
}

TEST_F(Endpoints, NoRenderKeyListsNothing) {
    // A machine without the render key has zero endpoints, which is a success for both commands
    // and not an error.
    ostrel::system::regDeleteTree(ostrel::system::RegRoot::LocalMachine, ostrel::system::kRenderEndpointsKey);
    const RunResult r = run("list");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    const RunResult d = run("detach --all --restart-audio");
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.out, "");
}

TEST_F(Endpoints, AttachOptionsFollowTheirRules) {
    const std::string deployed = (sys.productFolder() / "OstrelProApo.so").string();
    struct Case {
        std::string args, out, err;
        int code;
    };
    const std::string missing = (sys.dir / "missing").string();
    // Copying a source that does not exist only warns; the command goes on and tries to load it
    // from its own path. That load then fails too and ends the command, so both lines are expected
    // together.
    const std::string warn = "[WARN] Could not overwrite " + deployed + " (err 2). Using source DLL directly.\n";
    // The cases run in order on one system. The first really attaches kB and deploys the library,
    // so the later failures meet an endpoint that is already attached.
    const std::vector<Case> cases = {
        // "--dll" as the last argument is ignored: the library beside the program is used.
        {std::string("attach ") + kB + " --dll",
         std::string("[OK] Attached Ostrel PRO APO to endpoint ") + kB + "\n     DLL: " + deployed +
             "\n     Backup preserved at: " + backupFile(kB).string() +
             "\nRun with --restart-audio or restart Windows Audio service to activate.\n",
         "", 0},
        // The later "--dll" wins.
        {std::string("attach ") + kB + " --dll '" + missing + "1' --dll '" + missing + "2'", "",
         warn + "[ERROR] Cannot load APO DLL: " + missing + "2 (err 126)\n", 1},
        // "--dll" takes the next argument whatever it is; no restart is asked for then.
        {std::string("attach ") + kB + " --dll --restart-audio", "",
         warn + "[ERROR] Cannot load APO DLL: --restart-audio (err 126)\n", 1},
        // Options start at the third argument: the second is always the endpoint.
        {"attach --restart-audio", "", "[ERROR] Not a render endpoint of this machine: --restart-audio\n", 1},
        {"attach --default --no-auto-rollback", "", "[ERROR] Could not resolve default Windows render endpoint.\n", 1},
    };
    // This identifier belongs to none of the prepared endpoints, which makes --default
    // unresolvable for the last case.
    setDefaultEndpoint("{00000000-dead-0000-0000-000000000000}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
    }
}

TEST_F(Endpoints, IdentifiersThatAreNotRenderEndpointsChangeNothing) {
    const std::string before = exportFx(kA);
    const std::string backup = readFile(backupFile(kA));
    // One well-formed but unknown identifier, then path steps with both kinds of separator, a
    // control character and an empty argument. All must be turned down before they become part of
    // a registry key or a file name.
    for (const std::string& id : {std::string("{99999999-0000-0000-0000-000000000000}"), std::string(".."),
                                 std::string(kA) + "\\..\\" + kB, std::string("..\\..\\Classes"), std::string("a/b"),
                                 std::string(kA) + "/../x", std::string("{a0000000\x01}"), std::string("")}) {
        for (const std::string command : {"attach", "detach"}) {
            SCOPED_TRACE(command + " " + id);
            std::string printable;
            // The message must show the control byte as the four characters \x01 instead of
            // sending it raw to the terminal.
            for (char c : id) printable += (c == '\x01') ? std::string("\\x01") : std::string(1, c);
            const RunResult r = run(command + " '" + id + "'");
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "[ERROR] Not a render endpoint of this machine: " + printable + "\n");
        }
    }
    EXPECT_EQ(exportFx(kA), before);
    EXPECT_EQ(readFile(backupFile(kA)), backup);
    // The refusal comes before the library is deployed, so no copy may have been left behind.
    EXPECT_FALSE(fs::exists(sys.productFolder() / "OstrelProApo.so"));
    // A default-constructed directory iterator is the end iterator; being unequal to it means that
    // the backups folder still has an entry.
    EXPECT_EQ(fs::directory_iterator(sys.productFolder() / "backups") == fs::directory_iterator(), false);
    // The identifier's letter case does not matter, as for every registry name.
    const RunResult r = run(std::string("detach ") + lower(kD));
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(Endpoints, OrdinaryUsersMayNotAttachOrDetach) {
    const std::string before = exportFx(kA);
    RunResult r = run(std::string("attach ") + kA, kAsNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[ERROR] Administrator privileges are required to attach a Windows APO.\n");
    // The extra option makes no difference: privileges are checked before any restart is
    // considered.
    r = run(std::string("detach ") + kA + " --restart-audio", kAsNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[ERROR] Administrator privileges are required to detach a Windows APO.\n");
    r = run("detach --all", kAsNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(exportFx(kA), before);
    // attach must not have initialised the shared file on its way to the refusal.
    EXPECT_FALSE(fs::exists(sys.sharedFile()));
}

}  // namespace
