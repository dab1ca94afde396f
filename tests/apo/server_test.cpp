// The library as a COM server: the class object, instance creation with and without aggregation,
// the unload answer, registration and the trace line of the library's load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "apo/apo.h"
#include "system/registry/registry.h"
#include "tests/apo/apo_host.h"

namespace ostrel::apo_test {
namespace {

// Drives the library through its exported functions and its one class factory, the way a COM
// client would, and checks result codes, out pointers and reference counts. Each test first sets
// up a TestMachine. The unload answer depends on what the whole library has alive or locked, so
// tests that create objects must release them all, and two of them end by asking canUnloadNow to
// prove nothing was left over. The registration test reads the registry back through the small
// helpers above it, and the load test starts a second process and reads the trace it left.
TEST(ServerTest, ClassObject) {
    TestMachine machine;
    const ApoExports& lib = apoLibrary();
    // Starts non-null, so that the null check after the failing calls shows the pointer was
    // cleared and not merely left alone.
    void* out = &machine;
    EXPECT_EQ(lib.getClassObject(IID_IAudioProcessingObject, IID_IClassFactory, nullptr), CLASS_E_CLASSNOTAVAILABLE)
        << "the class is checked before the out pointer";
    EXPECT_EQ(lib.getClassObject(IID_IAudioProcessingObject, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(lib.getClassObject(apo::kOstrelProApoClsid, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(lib.getClassObject(apo::kOstrelProApoClsid, IID_IAudioProcessingObject, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    void* viaUnknown = nullptr;
    void* viaFactory = nullptr;
    ASSERT_EQ(lib.getClassObject(apo::kOstrelProApoClsid, IID_IUnknown, &viaUnknown), S_OK);
    ASSERT_EQ(lib.getClassObject(apo::kOstrelProApoClsid, IID_IClassFactory, &viaFactory), S_OK);
    EXPECT_EQ(viaUnknown, viaFactory) << "one static factory";

    auto* factory = static_cast<IClassFactory*>(viaFactory);
    // AddRef and Release both answer a constant 1: the factory is not counted, so the pointers
    // obtained here need no matching Release and do not stop the unload answer at the end of the
    // test.
    EXPECT_EQ(factory->AddRef(), 1u);
    EXPECT_EQ(factory->Release(), 1u);
    void* self = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &self), S_OK);
    EXPECT_EQ(self, viaFactory);
    // self still holds the factory at this point, so the null seen next comes from this failed
    // query.
    EXPECT_EQ(factory->QueryInterface(IID_IAudioMediaType, &self), E_NOINTERFACE);
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAudioProcessingObject, nullptr), E_POINTER);
    // Made non-null again, since the earlier check left it null and would hide a CreateInstance
    // that forgets to clear it.
    out = &machine;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAudioMediaType, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lib.canUnloadNow(), S_OK) << "the object of the failed query is gone";
}

// An aggregating object that counts its references.
struct Outer final : IUnknown {
    // Starts at 1 for the test's own reference. The object lives on the stack, so Release only
    // counts and never deletes.
    std::atomic<int> refs{1};
    // Refuses every interface, even IUnknown, so a query that succeeds must have been answered by
    // the inner object.
    HRESULT OSTREL_STDCALL QueryInterface(REFIID, void** object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG OSTREL_STDCALL AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG OSTREL_STDCALL Release() override { return static_cast<ULONG>(--refs); }
};

TEST(ServerTest, Aggregation) {
    TestMachine machine;
    IClassFactory* factory = classFactory();
    Outer outer;
    void* out = &outer;
    // Under aggregation only IUnknown may be asked for at creation, because the outer needs the
    // inner's own unknown to control its lifetime.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IAudioProcessingObject, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);

    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(outer.refs.load(), 1) << "the inner object holds no reference on its outer";

    // The inner unknown answers for itself and hands out views whose references go to the outer.
    IUnknown* again = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, inner);
    // Gives back the reference the query took, 2 to 1; again is the same pointer and must not be
    // released once more.
    EXPECT_EQ(inner->Release(), 1u);

    IAudioProcessingObjectRT* rt = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt)), S_OK);
    // The view's reference lands on the outer: 1 becomes 2 here, AddRef makes it 3, and the two
    // releases bring it back to 1.
    EXPECT_EQ(outer.refs.load(), 2);
    EXPECT_EQ(rt->AddRef(), 3u);
    EXPECT_EQ(rt->Release(), 2u);
    // A view's QueryInterface goes to the outer object, which knows nothing of the inner's interfaces.
    void* viaView = &outer;
    EXPECT_EQ(rt->QueryInterface(IID_IAudioProcessingObject, &viaView), E_NOINTERFACE);
    EXPECT_EQ(viaView, nullptr);
    EXPECT_EQ(rt->CalcOutputFrames(123), 123u) << "the view still works";
    rt->Release();
    EXPECT_EQ(outer.refs.load(), 1);

    EXPECT_EQ(inner->QueryInterface(IID_IClassFactory, &viaView), E_NOINTERFACE);
    EXPECT_EQ(inner->Release(), 0u) << "the last inner reference destroys the object";
    EXPECT_EQ(apoLibrary().canUnloadNow(), S_OK);
}

TEST(ServerTest, UnloadOnlyWhenNothingIsLockedOrAlive) {
    TestMachine machine;
    IClassFactory* factory = classFactory();
    const ApoExports& lib = apoLibrary();
    EXPECT_EQ(lib.canUnloadNow(), S_OK);
    EXPECT_EQ(factory->LockServer(kTrue), S_OK);
    // Locks are counted, not a flag: after two locks, the first unlock must still leave the
    // library in use.
    EXPECT_EQ(factory->LockServer(kTrue), S_OK);
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(kFalse), S_OK);
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(kFalse), S_OK);
    EXPECT_EQ(lib.canUnloadNow(), S_OK);

    // Declared outside the block so that it outlives the processing object and is then the only
    // thing keeping the library loaded.
    Ref<IAudioMediaType> proposal;
    {
        Apo apo = createApo();
        EXPECT_EQ(lib.canUnloadNow(), S_FALSE) << "a live processing object keeps the code loaded";
        // S_FALSE means the format was not taken as it is and a counter-proposal was returned in
        // its place.
        ASSERT_EQ(apo.object->IsInputFormatSupported(nullptr, floatFormat(0, 48000).get(), proposal.put()), S_FALSE);
    }
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE) << "so does a media type it proposed";
    proposal.reset();
    EXPECT_EQ(lib.canUnloadNow(), S_OK);
}

// Equality covers the type and the raw bytes too, so the right text stored under the wrong type
// does not match.
struct RegValue {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    bool operator==(const RegValue&) const = default;
};

// Returns the values in enumeration order, which the comparisons rely on. A missing key and a key
// without values both give an empty list; keyExists tells them apart.
std::vector<RegValue> valuesOf(RegRoot root, const std::string& key) {
    std::vector<RegValue> values;
    RegKey handle;
    if (regOpenKey(root, key, kRegRead, handle) != kErrorSuccess) return values;
    for (std::uint32_t i = 0;; ++i) {
        RegValue v;
        if (regEnumValue(handle, i, v.name, v.type, v.data) != kErrorSuccess) break;
        values.push_back(std::move(v));
    }
    return values;
}

bool keyExists(RegRoot root, const std::string& key) {
    RegKey handle;
    return regOpenKey(root, key, kRegRead, handle) == kErrorSuccess;
}

// Creates the key if it is missing. The number is arbitrary, as the callers only look at whether
// the value or its key survives.
RegStatus addValue(RegRoot root, const std::string& key, const std::string& name) {
    RegKey handle;
    if (const RegStatus s = regCreateKey(root, key, kRegWrite, handle); s != kErrorSuccess) return s;
    return regSetDword(handle, name, 42);
}

TEST(ServerTest, RegistrationWritesTheKeysAndStartsTheEngineEntryAfresh) {
    TestMachine machine;
    const ApoExports& lib = apoLibrary();
    EXPECT_EQ(lib.unregisterServer(), S_OK) << "nothing registered yet";
    // Leftovers of an older registration in the machine-wide place.
    ASSERT_EQ(addValue(RegRoot::LocalMachine, apo::kMachineEngineKey, "Stale"), kErrorSuccess);

    ASSERT_EQ(lib.registerServer(), S_OK);
    // The registered path is expected in canonical form, absolute and with symbolic links
    // resolved, so the test's own path is brought to that form first.
    const std::string libraryPath = std::filesystem::canonical(apoLibraryPath()).string();
    EXPECT_EQ(valuesOf(RegRoot::ClassesRoot, apo::kClsidKey),
              (std::vector<RegValue>{{"", kRegSz, regSzData("Ostrel PRO Audio Processing Object")}}));
    EXPECT_EQ(valuesOf(RegRoot::ClassesRoot, apo::kInprocServerKey),
              (std::vector<RegValue>{{"", kRegSz, regSzData(libraryPath)}, {"ThreadingModel", kRegSz, regSzData("Both")}}));
    const std::vector<RegValue> engine = {
        {"FriendlyName", kRegSz, regSzData("Ostrel PRO Audio Processing Object")},
        {"Copyright", kRegSz, regSzData(apo::kApoCopyright)},
        {"MajorVersion", kRegDword, regDwordData(1)},
        {"MinorVersion", kRegDword, regDwordData(0)},
        {"Flags", kRegDword, regDwordData(15)},
        {"MinInputConnections", kRegDword, regDwordData(1)},
        {"MaxInputConnections", kRegDword, regDwordData(1)},
        {"MinOutputConnections", kRegDword, regDwordData(1)},
        {"MaxOutputConnections", kRegDword, regDwordData(1)},
        {"MaxInstances", kRegDword, regDwordData(0xFFFFFFFFu)},
        {"NumAPOInterfaces", kRegDword, regDwordData(1)},
        {"APOInterface0", kRegSz, regSzData("{FD7F2B29-24D0-4b5c-B177-592C39F9CA10}")},
    };
    EXPECT_EQ(valuesOf(RegRoot::ClassesRoot, apo::kEngineKey), engine);
    EXPECT_EQ(valuesOf(RegRoot::LocalMachine, std::string("SOFTWARE\\Classes\\") + apo::kEngineKey), engine)
        << "the classes root is the machine's";
    // The whole machine-wide key is gone, and the stale value with it.
    EXPECT_FALSE(keyExists(RegRoot::LocalMachine, apo::kMachineEngineKey));

    // Registering again gives the same content: a value added by hand below the engine key goes,
    // one below the class key stays.
    ASSERT_EQ(addValue(RegRoot::ClassesRoot, apo::kEngineKey, "HandMade"), kErrorSuccess);
    ASSERT_EQ(addValue(RegRoot::ClassesRoot, apo::kClsidKey, "HandMade"), kErrorSuccess);
    ASSERT_EQ(lib.registerServer(), S_OK);
    EXPECT_EQ(valuesOf(RegRoot::ClassesRoot, apo::kEngineKey), engine);
    const std::vector<RegValue> clsid = valuesOf(RegRoot::ClassesRoot, apo::kClsidKey);
    // Stops the test here if the count is wrong, since the next line indexes the second entry.
    ASSERT_EQ(clsid.size(), 2u);
    EXPECT_EQ(clsid[1].name, "HandMade");

    EXPECT_EQ(lib.unregisterServer(), S_OK);
    // The key goes even though it still holds the value added by hand.
    EXPECT_FALSE(keyExists(RegRoot::ClassesRoot, apo::kClsidKey));
    EXPECT_FALSE(keyExists(RegRoot::ClassesRoot, apo::kEngineKey));
    EXPECT_EQ(lib.unregisterServer(), S_OK) << "unregistering twice succeeds";
}

TEST(ServerTest, LoadingTheLibraryLeavesATraceLineNamingTheProcess) {
    TestMachine machine;
    // The quotes keep paths with spaces in one piece for the shell. A process of its own gives a
    // fresh load and a known executable name in the line.
    const std::string command =
        std::string("'") + OSTREL_APO_TEST_HELPER + "' load '" + apoLibraryPath() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> lines = machine.traceLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("[pid=", 0), 0u) << line;
    const std::string tail = " exe=apo_test_helper] DllMain_ATTACH hr=0x00000000 ch=0 sr=0";
    // Without this check a short line would make the unsigned subtraction below wrap around.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    // Takes what lies between the 5 characters of "[pid=" and the tail: for "[pid=1234 exe=..."
    // that is 4 characters from position 5, "1234".
    const std::string pid = line.substr(5, line.size() - tail.size() - 5);
    // Checked separately, because an empty string would also pass the digits-only test that
    // follows.
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrel::apo_test
