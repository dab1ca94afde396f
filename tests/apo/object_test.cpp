// The processing object's life cycle: initialisation, locking, reset, registration properties,
// system-effect state and the trace lines of each failure, through the loaded library.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "apo/apo.h"
#include "os/paths.h"
#include "tests/apo/apo_host.h"

namespace ostrel::apo_test {
namespace {

// Members are built in order and destroyed in reverse: the machine's folders and environment exist
// before the object is created, and the object is released before they go. Each test gets a fresh
// fixture, so its trace log starts out missing.
class ObjectTest : public ::testing::Test {
protected:
    TestMachine machine;
    Apo apo = createApo();
};

TEST_F(ObjectTest, InitializeChecksItsData) {
    std::uint8_t data[24] = {};
    // The first four bytes of the data state its size. Here they say 8 while the caller passes 24,
    // and the mismatch is refused.
    const std::uint32_t shortSize = 8;
    std::memcpy(data, &shortSize, sizeof shortSize);
    EXPECT_EQ(apo.object->Initialize(24, data), E_INVALIDARG);
    EXPECT_EQ(apo.object->Initialize(4, nullptr), E_POINTER);

    const std::uint32_t fullSize = 24;
    std::memcpy(data, &fullSize, sizeof fullSize);
    EXPECT_EQ(apo.object->Initialize(24, data), S_OK);
    // Being initialised already outranks the checks of the data: even size 0 with a null pointer,
    // which a new object accepts, gets this answer.
    EXPECT_EQ(apo.object->Initialize(24, data), APOERR_ALREADY_INITIALIZED);
    EXPECT_EQ(apo.object->Initialize(0, nullptr), APOERR_ALREADY_INITIALIZED);

    Apo other = createApo();
    EXPECT_EQ(other.object->Initialize(0, nullptr), S_OK) << "no data at all is fine";
    Apo third = createApo();
    // The base structure takes 20 bytes, a 4-byte size and a 16-byte class id. With 19 passed the
    // size field is not looked at, although it still claims 24.
    EXPECT_EQ(third.object->Initialize(19, data), S_OK) << "shorter than the base structure: not examined";

    // This line uses the format fields for sizes: ch is the 24 bytes passed, sr the 8 bytes
    // claimed. It is the only line, so neither the null pointer nor the repeated calls are logged.
    EXPECT_EQ(machine.readTrace(), tracePrefix() + "Initialize_INVALID_ARG hr=0x80070057 ch=24 sr=8\r\n");
}

TEST_F(ObjectTest, LockFailuresAndTheirTraceLines) {
    Ref<IAudioMediaType> format = floatFormat(2, 48000);
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, 960, format.get(), 0};
    APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, 960, format.get(), 0};
    // The arrays hold pointers, so each change made to in and out below is seen by the next call.
    // The second input entry gives the count of 2 something valid to point at.
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in, &in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    APO_CONNECTION_DESCRIPTOR* none[] = {nullptr};
    IAudioProcessingObjectConfiguration* c = apo.config.get();

    // There must be exactly one input and one output, each with an array and a descriptor. The
    // four calls break this with two inputs, no output, a null array and a null entry.
    EXPECT_EQ(c->LockForProcess(2, ins, 1, outs), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_EQ(c->LockForProcess(1, ins, 0, outs), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_EQ(c->LockForProcess(1, nullptr, 1, outs), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_EQ(c->LockForProcess(1, ins, 1, none), APOERR_NUM_CONNECTIONS_INVALID);

    in.pFormat = nullptr;
    EXPECT_EQ(c->LockForProcess(1, ins, 1, outs), APOERR_INVALID_CONNECTION_FORMAT);
    // Integer samples are refused although channels and rate would do; the trace line still
    // reports them as ch=2 sr=48000.
    Ref<IAudioMediaType> pcm = uncompressedFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, 48000);
    in.pFormat = pcm.get();
    EXPECT_EQ(c->LockForProcess(1, ins, 1, outs), APOERR_FORMAT_NOT_SUPPORTED);
    // This type is made with 2 channels at 44100, yet its trace line says ch=0 sr=0, unlike that
    // of the integer format above.
    Ref<IAudioMediaType> compressed = waveFormat(0x0055, 2, 44100, 0);
    in.pFormat = compressed.get();
    EXPECT_EQ(c->LockForProcess(1, ins, 1, outs), APOERR_FORMAT_NOT_SUPPORTED);

    in.pFormat = format.get();
    // Every input frame yields one output frame, so an output limited to 480 frames cannot take an
    // input of up to 960.
    out.u32MaxFrameCount = 480;
    EXPECT_EQ(c->LockForProcess(1, ins, 1, outs), APOERR_INVALID_OUTPUT_MAXFRAMECOUNT);
    // Only the input's format is examined.
    out.pFormat = pcm.get();
    out.u32MaxFrameCount = 960;
    EXPECT_EQ(c->LockForProcess(1, ins, 1, outs), S_OK);
    EXPECT_EQ(c->LockForProcess(1, ins, 1, outs), APOERR_APO_LOCKED);

    const std::string p = tracePrefix();
    // The lines follow the order of the calls above. The frame count failure reports ch=0 sr=0
    // even though its input format was valid, so zeros there do not mean that the format was
    // unreadable.
    const std::vector<std::string> want = {
        p + "LockForProcess_ERR_CONN hr=0x887D0007 ch=0 sr=0",   p + "LockForProcess_ERR_CONN hr=0x887D0007 ch=0 sr=0",
        p + "LockForProcess_ERR_CONN hr=0x887D0007 ch=0 sr=0",   p + "LockForProcess_ERR_CONN hr=0x887D0007 ch=0 sr=0",
        p + "LockForProcess_ERR_NOFMT hr=0x887D0009 ch=0 sr=0",  p + "LockForProcess_ERR_FMT hr=0x887D0003 ch=2 sr=48000",
        p + "LockForProcess_ERR_FMT hr=0x887D0003 ch=0 sr=0",    p + "LockForProcess_ERR_MAXFRAME hr=0x887D0008 ch=0 sr=0",
        p + "LockForProcess_OK hr=0x00000000 ch=2 sr=48000",
    };
    EXPECT_EQ(machine.traceLines(), want) << "a second lock while locked leaves no line";
}

TEST_F(ObjectTest, RateLimitsOfTheLock) {
    // 384000 is the highest rate accepted. A float holds whole numbers of this size exactly, so
    // the 384001 tried below really is one step over the limit and is not rounded back onto it.
    EXPECT_EQ(lockFloat(apo.config.get(), 8, 384000), S_OK);
    UINT32 channels = 0;
    EXPECT_EQ(apo.object->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 8u);
    EXPECT_EQ(apo.object->GetInputChannelCount(nullptr), E_POINTER);

    Apo other = createApo();
    EXPECT_EQ(lockFloat(other.config.get(), 8, 384001), APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(lockFloat(other.config.get(), 2, 7999), APOERR_FORMAT_NOT_SUPPORTED);
    // NaN compares false with both limits, so a check that only asks whether the rate is too low
    // or too high would let it pass.
    EXPECT_EQ(lockFloat(other.config.get(), 2, std::numeric_limits<float>::quiet_NaN()),
              APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(lockFloat(other.config.get(), 4097, 48000), APOERR_FORMAT_NOT_SUPPORTED);
    // The variable still holds 8 from the first object, so reading 2 shows that the call wrote it
    // and that none of the four refused formats was kept.
    EXPECT_EQ(other.object->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 2u) << "a failed lock changes nothing";

    const std::string p = tracePrefix();
    // Both objects write to the one log of this machine. The null pointer given to
    // GetInputChannelCount leaves no line.
    const std::vector<std::string> want = {
        p + "LockForProcess_OK hr=0x00000000 ch=8 sr=384000",
        p + "LockForProcess_ERR_FMT hr=0x887D0003 ch=8 sr=384001",
        p + "LockForProcess_ERR_FMT hr=0x887D0003 ch=2 sr=7999",
        p + "LockForProcess_ERR_FMT hr=0x887D0003 ch=2 sr=nan",
        p + "LockForProcess_ERR_FMT hr=0x887D0003 ch=4097 sr=48000",
    };
    EXPECT_EQ(machine.traceLines(), want);
}

TEST_F(ObjectTest, UnlockAndReset) {
    // A new object counts as unlocked, so Reset works at once. It is refused only between a
    // successful lock and its unlock.
    EXPECT_EQ(apo.config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(apo.object->Reset(), S_OK);
    ASSERT_EQ(lockFloat(apo.config.get(), 2, 44100), S_OK);
    EXPECT_EQ(apo.object->Reset(), APOERR_APO_LOCKED);
    EXPECT_EQ(apo.config->UnlockForProcess(), S_OK);
    EXPECT_EQ(apo.config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(apo.object->Reset(), S_OK);
    // A new lock with another format.
    EXPECT_EQ(lockFloat(apo.config.get(), 6, 96000), S_OK);
    // The count must follow the latest lock, 6, and not stay at the 2 of the first one.
    UINT32 channels = 0;
    apo.object->GetInputChannelCount(&channels);
    EXPECT_EQ(channels, 6u);
}

TEST_F(ObjectTest, SmallQueries) {
    // A start value other than zero shows that the call stores its result.
    HNSTIME latency = 77;
    EXPECT_EQ(apo.object->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(apo.object->GetLatency(nullptr), E_POINTER);
    // Frame counts come back unchanged, since the object neither resamples nor holds frames back.
    // The object is not locked here, so these calls do not depend on a format.
    EXPECT_EQ(apo.rt->CalcInputFrames(480), 480u);
    EXPECT_EQ(apo.rt->CalcOutputFrames(441), 441u);
}

TEST_F(ObjectTest, RegistrationProperties) {
    EXPECT_EQ(apo.object->GetRegistrationProperties(nullptr), E_POINTER);
    // The call allocates the structure and the caller owns it, hence the CoTaskMemFree at the end.
    APO_REG_PROPERTIES* p = nullptr;
    ASSERT_EQ(apo.object->GetRegistrationProperties(&p), S_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->clsid == apo::kOstrelProApoClsid);
    EXPECT_EQ(p->Flags, 15);
    EXPECT_EQ(std::u16string(p->szFriendlyName), u"Ostrel PRO Audio Processing Object");
    std::u16string copyright(p->szCopyrightInfo);
    // The constant is a narrow string. The iterator pair widens it one char to one char16_t, which
    // is a correct conversion only while the text is plain ASCII.
    EXPECT_EQ(copyright, std::u16string(apo::kApoCopyright, apo::kApoCopyright + std::strlen(apo::kApoCopyright)));
    EXPECT_EQ(p->u32MajorVersion, 1u);
    EXPECT_EQ(p->u32MinorVersion, 0u);
    EXPECT_EQ(p->u32MinInputConnections, 1u);
    EXPECT_EQ(p->u32MaxInputConnections, 1u);
    EXPECT_EQ(p->u32MinOutputConnections, 1u);
    EXPECT_EQ(p->u32MaxOutputConnections, 1u);
    EXPECT_EQ(p->u32MaxInstances, 0xFFFFFFFFu);
    // An assertion that stops the test, because the next line reads entry 0 of the list.
    ASSERT_EQ(p->u32NumAPOInterfaces, 1u);
    EXPECT_TRUE(p->iidAPOInterfaceList[0] == IID_IAudioProcessingObject);
    CoTaskMemFree(p);
}

TEST_F(ObjectTest, SystemEffectState) {
    IAudioSystemEffects3* fx = apo.effects.get();
    GUID* ids = nullptr;
    UINT32 count = 0;
    ASSERT_EQ(fx->GetEffectsList(&ids, &count, nullptr), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(ids[0] == apo::kOstrelProApoClsid);
    CoTaskMemFree(ids);
    EXPECT_EQ(fx->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
    EXPECT_EQ(fx->GetEffectsList(&ids, nullptr, nullptr), E_POINTER);

    AUDIO_SYSTEMEFFECT* effects = nullptr;
    ASSERT_EQ(fx->GetControllableSystemEffectsList(&effects, &count, nullptr), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(effects[0].id == apo::kOstrelProApoClsid);
    EXPECT_EQ(effects[0].canSetState, kTrue);
    EXPECT_EQ(effects[0].state, AUDIO_SYSTEMEFFECT_STATE_ON);
    CoTaskMemFree(effects);
    EXPECT_EQ(fx->GetControllableSystemEffectsList(nullptr, &count, nullptr), E_POINTER);

    EXPECT_EQ(fx->SetAudioSystemEffectState(IID_IAudioProcessingObject, AUDIO_SYSTEMEFFECT_STATE_OFF), E_INVALIDARG);
    ASSERT_EQ(fx->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_OFF), S_OK);
    // Any address that is not null will do: the call must overwrite it with null when the list is
    // empty. An empty list is a success and leaves nothing to free.
    ids = reinterpret_cast<GUID*>(&count);
    ASSERT_EQ(fx->GetEffectsList(&ids, &count, nullptr), S_OK);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(count, 0u);
    // The two lists differ once the effect is off: GetEffectsList drops it, while this one still
    // names it with state OFF, so that a host can find it and switch it on again.
    ASSERT_EQ(fx->GetControllableSystemEffectsList(&effects, &count, nullptr), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(effects[0].state, AUDIO_SYSTEMEFFECT_STATE_OFF);
    CoTaskMemFree(effects);

    // Any state other than ON switches the effect off.
    ASSERT_EQ(fx->SetAudioSystemEffectState(apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_ON), S_OK);
    // The effect was switched on just before because it was already off from the earlier step;
    // otherwise an ignored 7 would give the same empty list.
    ASSERT_EQ(fx->SetAudioSystemEffectState(apo::kOstrelProApoClsid, 7), S_OK);
    ASSERT_EQ(fx->GetEffectsList(&ids, &count, nullptr), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(ObjectTest, InterfaceViewsShareOneIdentity) {
    // COM requires that asking any interface of an object for IUnknown gives the same pointer,
    // since callers compare these pointers to tell whether two interfaces belong to one object.
    Ref<IUnknown> fromObject, fromRt, fromFx;
    ASSERT_EQ(apo.object->QueryInterface(IID_IUnknown, fromObject.putVoid()), S_OK);
    ASSERT_EQ(apo.rt->QueryInterface(IID_IUnknown, fromRt.putVoid()), S_OK);
    ASSERT_EQ(apo.effects->QueryInterface(IID_IUnknown, fromFx.putVoid()), S_OK);
    EXPECT_EQ(fromObject.get(), fromRt.get());
    EXPECT_EQ(fromObject.get(), fromFx.get());

    for (const IID& iid : {IID_IAudioSystemEffects, IID_IAudioSystemEffects2, IID_IAudioSystemEffects3}) {
        Ref<IUnknown> view;
        ASSERT_EQ(apo.config->QueryInterface(iid, view.putVoid()), S_OK);
        // Each later effects interface extends the earlier one, so a single function table serves
        // all three ids and the addresses are equal.
        EXPECT_EQ(static_cast<void*>(view.get()), static_cast<void*>(apo.effects.get()));
    }
    void* out = &fromObject;  // must be cleared
    EXPECT_EQ(apo.object->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(apo.object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // References taken through any view count on the one object.
    const ULONG first = apo.object->AddRef();
    EXPECT_EQ(apo.rt->AddRef(), first + 1);
    EXPECT_EQ(apo.effects->Release(), first);
    // Balances the first AddRef. Two were taken and two are returned, each through a different
    // view, so the Refs in apo still own exactly what they release at the end.
    apo.config->Release();
}

TEST(TraceLogTest, MissingFolderLosesTheLineQuietly) {
    TestMachine machine(/*withProductFolder=*/false);
    Apo apo = createApo();
    // Tracing must not influence the result: the lock succeeds although its line has nowhere to
    // go.
    EXPECT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);
    EXPECT_FALSE(std::filesystem::exists(machine.productFolder())) << "the folder is not created";
}

// The log lives below "ProgramData" when the full path fits the platform's 260-character buffer,
// otherwise below the machine's own ProgramData folder.
TEST(TraceLogTest, FolderFromTheEnvironment) {
    TestMachine machine;
    const std::string okLine = tracePrefix() + "LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n";
    // Each call uses a new object, because locking one that is already locked fails and writes no
    // line. One call therefore means one OK line.
    auto lockOnce = [] {
        Apo apo = createApo();
        EXPECT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);
    };

    // 227 characters: 227 + 32 < 260, used.
    std::string longest = (machine.root() / "pd").string();
    // Pads the path to exactly 227 characters: a start of 20 gets the slash and 206 times x. The
    // start must be shorter than 227, or the unsigned subtraction wraps around.
    longest += "/" + std::string(227 - longest.size() - 1, 'x');
    ASSERT_EQ(longest.size(), 227u);
    // The product folder has to be made here because the log does not create it.
    std::filesystem::create_directories(std::filesystem::path(longest) / "OSTRELPRO");
    setEnvironmentVariable("ProgramData", longest);
    lockOnce();
    std::ifstream in(std::filesystem::path(longest) / "OSTRELPRO" / "apo_trace.log", std::ios::binary);
    std::string used((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(used, okLine);

    // One more character, an empty value, or none at all: the machine's folder.
    for (const std::string& value : {longest + "y", std::string()}) {
        // At 228 characters 228 + 32 is 260, no longer below the limit. That longer folder is
        // never created, so if the path were used after all, its line would be lost and the final
        // comparison would come up one short.
        setEnvironmentVariable("ProgramData", value);
        lockOnce();
    }
    unsetEnvironmentVariable("ProgramData");
    lockOnce();
    // One line each for the overlong, the empty and the missing value. The exact match also shows
    // that the 227-character case wrote nothing here.
    EXPECT_EQ(machine.readTrace(), okLine + okLine + okLine);
}

TEST(TraceLogTest, LinesAreAppendedButNeverThroughALink) {
    TestMachine machine;
    {
        // The unnamed stream closes at the end of the statement, so the older line is in the file
        // before the lock appends to it.
        std::ofstream(machine.tracePath(), std::ios::binary) << "older line\r\n";
    }
    Apo apo = createApo();
    ASSERT_EQ(lockFloat(apo.config.get(), 2, 48000), S_OK);
    EXPECT_EQ(machine.readTrace(), "older line\r\n" + tracePrefix() + "LockForProcess_OK hr=0x00000000 ch=2 sr=48000\r\n");

    // A log name that leads elsewhere (a link planted in a folder that users may write to) is not
    // followed: the privileged audio engine must not append to a file of the planter's choice.
    const auto target = machine.root() / "elsewhere.txt";
    std::ofstream(target) << "keep";
    // The name must be free first, since creating a link fails where a file already exists.
    std::filesystem::remove(machine.tracePath());
    std::filesystem::create_symlink(target, machine.tracePath());
    Apo other = createApo();
    ASSERT_EQ(lockFloat(other.config.get(), 2, 48000), S_OK);
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");

    // Nor is a second name of another file.
    std::filesystem::remove(machine.tracePath());
    // A hard link is a regular file by type, so looking for symbolic links does not reveal it;
    // what differs is the file's link count of 2.
    std::filesystem::create_hard_link(target, machine.tracePath());
    // The unlock is needed: a lock on a locked object writes no line, and the check would then
    // pass without the log ever being opened.
    ASSERT_EQ(other.config->UnlockForProcess(), S_OK);
    ASSERT_EQ(lockFloat(other.config.get(), 2, 48000), S_OK);
    std::ifstream again(target);
    std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, "keep");

    // Nor a file of another user's: its lines would pass for this process's own. A missing log is
    // created writable by its creator alone.
    std::filesystem::remove(machine.tracePath());
    ASSERT_EQ(other.config->UnlockForProcess(), S_OK);
    ASSERT_EQ(lockFloat(other.config.get(), 2, 48000), S_OK);
    // This also shows that the log was created again: for a missing file the library reports
    // unknown permissions, which have all these bits set.
    EXPECT_EQ(std::filesystem::status(machine.tracePath()).permissions() &
                  (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
              std::filesystem::perms::none);
    // Giving a file to another user takes root, so without it this last part is left out.
    if (::geteuid() == 0) {
        std::filesystem::remove(machine.tracePath());
        std::ofstream(machine.tracePath()) << "planted\r\n";
        ASSERT_EQ(::chown(machine.tracePath().c_str(), 65534, 65534), 0);
        ASSERT_EQ(other.config->UnlockForProcess(), S_OK);
        ASSERT_EQ(lockFloat(other.config.get(), 2, 48000), S_OK);
        // File permissions alone would not keep root from appending, so the unchanged content
        // shows that the owner was taken into account.
        EXPECT_EQ(machine.readTrace(), "planted\r\n");
    }
}

}  // namespace
}  // namespace ostrel::apo_test
