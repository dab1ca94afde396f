// The registry API in one process: names, values, enumeration, buffers, deletion, roots, access.
#include "tests/system/registry/registry_fixture.h"

#include <filesystem>
#include <fstream>

namespace ostrel::registry_test {
namespace {

using namespace ostrel::os;
using namespace ostrel::system;
using Bytes = std::vector<std::uint8_t>;

// Drives the registry API through its handles and checks the stored state, often by reading back
// through a second handle or another root rather than the one that wrote. The two helpers walk an
// index upward until the call stops succeeding and keep the names in the order received, so
// comparing their result checks order as well as content. ASSERT guards the steps that later lines
// build on, and EXPECT holds the checks themselves. The tests count on starting without stored
// keys of their own: one of them expects that the machine database file does not exist yet.
std::vector<std::string> subkeysOf(const RegKey& key) {
    std::vector<std::string> names;
    std::string name;
    for (std::uint32_t i = 0; regEnumKey(key, i, name) == kErrorSuccess; ++i) names.push_back(name);
    return names;
}

// Ends at the first status other than success, so an error halfway looks like a shorter list. The
// type and data are read because the call delivers them, and are then dropped.
std::vector<std::string> valueNamesOf(const RegKey& key) {
    std::vector<std::string> names;
    std::string name;
    std::uint32_t type = 0;
    Bytes data;
    for (std::uint32_t i = 0; regEnumValue(key, i, name, type, data) == kErrorSuccess; ++i) names.push_back(name);
    return names;
}

TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    RegKey key;
    RegDisposition disp{};
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Ostrel\\MixedCase\\Ärger", kRegReadWrite, key, &disp),
              kErrorSuccess);
    EXPECT_EQ(disp, RegDisposition::CreatedNew);

    RegKey again;
    // Ä and ä lie outside ASCII. A comparison that folded ASCII letters alone would create a
    // second key here and report CreatedNew.
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "software\\OSTREL\\mixedcase\\äRGER", kRegReadWrite, again, &disp),
              kErrorSuccess);
    EXPECT_EQ(disp, RegDisposition::OpenedExisting);
    // Written through the second handle and read through the first, under yet another spelling.
    ASSERT_EQ(regSetDword(again, "Shared", 7), kErrorSuccess);
    std::uint32_t type = 0;
    Bytes data;
    EXPECT_EQ(regGetValue(key, "SHARED", type, data), kErrorSuccess) << "both handles name one key";

    RegKey parent;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "Software\\ostrel", kRegRead, parent), kErrorSuccess);
    // One entry in its first spelling: the second create added no sibling and did not rename the
    // key.
    EXPECT_EQ(subkeysOf(parent), std::vector<std::string>{"MixedCase"});

    // Values: a second spelling overwrites the first and the first spelling stays.
    ASSERT_EQ(regSetString(key, "Name", "one"), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "NAME", "two"), kErrorSuccess);
    // "Shared" comes first because it was set before "Name", and "NAME" adds no third entry.
    EXPECT_EQ(valueNamesOf(key), (std::vector<std::string>{"Shared", "Name"}));
    ASSERT_EQ(regGetValue(key, "name", type, data), kErrorSuccess);
    EXPECT_EQ(regSzFromData(data), "two");
    EXPECT_TRUE(regNamesEqual("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", "{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},7"));
}

TEST_F(RegistryTest, StringDataIsStoredAndReturnedByteExact) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\T", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "Sz", "abc"), kErrorSuccess);
    // Data with odd bytes, inner NULs and no terminator comes back as it was given.
    const Bytes odd{0x61, 0x00, 0x00, 0x00, 0x62};
    // Five bytes are not a whole number of UTF-16 units, so a store that converted strings to text
    // and back could not return them unchanged.
    ASSERT_EQ(regSetValue(key, "Odd", kRegSz, odd), kErrorSuccess);
    // A null pointer is accepted together with length 0. With a length above 0 it is refused, as
    // the test of bad names checks.
    ASSERT_EQ(regSetValue(key, "Empty", kRegBinary, nullptr, 0), kErrorSuccess);

    std::uint8_t buf[16] = {};
    std::uint32_t size = sizeof buf;
    std::uint32_t type = 0;
    // size goes in as the capacity, 16, and comes out as the length of the data, 8.
    ASSERT_EQ(regQueryValue(key, "Sz", &type, buf, &size), kErrorSuccess);
    EXPECT_EQ(type, kRegSz);
    // Three characters and the terminator at two bytes each, low byte first, make 8 bytes. The
    // setter adds the terminator itself.
    EXPECT_EQ(Bytes(buf, buf + size), (Bytes{0x61, 0, 0x62, 0, 0x63, 0, 0, 0}));

    Bytes data;
    ASSERT_EQ(regGetValue(key, "Odd", type, data), kErrorSuccess);
    EXPECT_EQ(data, odd);
    // data still holds the five bytes of "Odd" here, so the empty result below shows that the call
    // replaces old content.
    ASSERT_EQ(regGetValue(key, "Empty", type, data), kErrorSuccess);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_TRUE(data.empty());
}

TEST_F(RegistryTest, TypedReadsGiveOnlyTheirOwnType) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Ostrel\\Typed", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "Text", "Grüße"), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "Expand", "%ProgramData%", kRegExpandSz), kErrorSuccess);
    ASSERT_EQ(regSetDword(key, "Number", 0x01020304u), kErrorSuccess);
    ASSERT_EQ(regSetMultiString(key, "List", {"a", "b"}), kErrorSuccess);
    const std::uint8_t three[3] = {1, 2, 3};
    // The type says DWORD but the data has three bytes. The raw setter accepts that, so the typed
    // read has to check the length.
    ASSERT_EQ(regSetValue(key, "Short", kRegDword, three, 3), kErrorSuccess);

    EXPECT_EQ(regGetString(key, "Text"), "Grüße");
    EXPECT_EQ(regGetString(key, "Expand"), "%ProgramData%");
    // With the third argument set, an expandable string no longer counts as a string. Without it
    // the text comes back with %ProgramData% left as it is.
    EXPECT_EQ(regGetString(key, "Expand", true), std::nullopt);
    EXPECT_EQ(regGetDword(key, "Number"), 0x01020304u);
    EXPECT_EQ(regGetMultiString(key, "List"), (std::vector<std::string>{"a", "b"}));
    // A wrong type and a missing value give the same empty result, so a caller of the typed reads
    // cannot tell them apart.
    for (const char* name : {"Number", "List", "Missing"}) EXPECT_EQ(regGetString(key, name), std::nullopt) << name;
    // "Short" has the right type and fails by its length, three bytes instead of four.
    for (const char* name : {"Text", "Short", "Missing"}) EXPECT_EQ(regGetDword(key, name), std::nullopt) << name;
    EXPECT_EQ(regGetMultiString(key, "Text"), std::nullopt);
}

TEST_F(RegistryTest, DefaultValueHasTheEmptyName) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::ClassesRoot, "CLSID\\{X}\\InprocServer32", kRegReadWrite, key), kErrorSuccess);
    std::uint32_t size = 0;
    // With null type and data the call asks just whether the value exists and how long it is.
    EXPECT_EQ(regQueryValue(key, "", nullptr, nullptr, &size), kErrorFileNotFound) << "not set on a new key";
    ASSERT_EQ(regSetString(key, "", "/opt/x.so"), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "ThreadingModel", "Both"), kErrorSuccess);
    ASSERT_EQ(regQueryValue(key, "", nullptr, nullptr, &size), kErrorSuccess);
    // "/opt/x.so" has 9 characters; with the terminator that is 10 UTF-16 units, or 20 bytes.
    EXPECT_EQ(size, (9u + 1u) * 2u);
    // The default value is enumerated like the others, under its empty name and in the place where
    // it was set.
    EXPECT_EQ(valueNamesOf(key), (std::vector<std::string>{"", "ThreadingModel"}));
    ASSERT_EQ(regDeleteValue(key, ""), kErrorSuccess);
    // After the deletion the key answers as it did when new: not found, rather than an empty
    // string.
    EXPECT_EQ(regQueryValue(key, "", nullptr, nullptr, &size), kErrorFileNotFound);
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Order", kRegReadWrite, key), kErrorSuccess);
    for (const char* name : {"b", "C", "a", "B2"}) {
        RegKey sub;
        // The access asked for applies to the new handle. Creating the subkey depends on the
        // rights of the parent handle, which is why a read-only sub is enough.
        ASSERT_EQ(regCreateKey(key, name, kRegRead, sub), kErrorSuccess);
    }
    // Subkeys come sorted without regard to case, whatever the order of creation. Plain byte order
    // would give B2, C, a, b.
    EXPECT_EQ(subkeysOf(key), (std::vector<std::string>{"a", "b", "B2", "C"}));

    // Values, unlike subkeys, keep the order in which they were set. The steps lead from z, y, x
    // over z, x to z, x, y.
    for (const char* name : {"z", "y", "x"}) ASSERT_EQ(regSetDword(key, name, 1), kErrorSuccess);
    ASSERT_EQ(regSetDword(key, "Z", 2), kErrorSuccess);  // overwrite keeps the place
    ASSERT_EQ(regDeleteValue(key, "y"), kErrorSuccess);
    ASSERT_EQ(regSetDword(key, "y", 3), kErrorSuccess);  // set again after delete goes last
    EXPECT_EQ(valueNamesOf(key), (std::vector<std::string>{"z", "x", "y"}));

    std::string name;
    // The four subkeys have the indexes 0 to 3, so 4 is the first one past the end. For the three
    // values below it is 3.
    EXPECT_EQ(regEnumKey(key, 4, name), kErrorNoMoreItems);
    std::uint32_t type = 0;
    Bytes data;
    EXPECT_EQ(regEnumValue(key, 3, name, type, data), kErrorNoMoreItems);

    // Another handle (another connection) sees the same order.
    RegKey other;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\ORDER", kRegRead, other), kErrorSuccess);
    EXPECT_EQ(subkeysOf(other), subkeysOf(key));
    EXPECT_EQ(valueNamesOf(other), valueNamesOf(key));
}

TEST_F(RegistryTest, TooSmallBufferReportsTheSizeNeeded) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Buf", kRegReadWrite, key), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "S", "hello"), kErrorSuccess);  // 12 bytes

    // Preset to a filler, so that the check of type below shows that the call wrote it.
    std::uint32_t type = 99;
    std::uint32_t size = 0;
    // A null buffer makes this a size query: it succeeds although size goes in as 0, where a real
    // buffer that is too small gives kErrorMoreData.
    EXPECT_EQ(regQueryValue(key, "S", &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, kRegSz);

    std::uint8_t buf[12] = {};
    size = 4;
    type = 99;
    // The refused read still delivers the type and the full length, so a caller can allocate 12
    // bytes and ask again.
    EXPECT_EQ(regQueryValue(key, "S", &type, buf, &size), kErrorMoreData);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, kRegSz);

    size = 12;
    EXPECT_EQ(regQueryValue(key, "S", nullptr, buf, &size), kErrorSuccess);
    EXPECT_EQ(regSzFromData(buf, size), "hello");
    // A buffer without a size is refused, since the call could not know how much fits.
    EXPECT_EQ(regQueryValue(key, "S", nullptr, buf, nullptr), kErrorInvalidParameter);
    EXPECT_EQ(regQueryValue(key, "missing", nullptr, nullptr, &size), kErrorFileNotFound);

    // A DWORD read with the 4-byte buffer of the endpoint discovery.
    ASSERT_EQ(regSetDword(key, "DeviceState", 1), kErrorSuccess);
    std::uint32_t state = 0;
    // size is both input and output, so it has to be set again before each read into a buffer.
    size = sizeof state;
    ASSERT_EQ(regQueryValue(key, "DeviceState", &type, reinterpret_cast<std::uint8_t*>(&state), &size), kErrorSuccess);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(state, 1u);

    std::string name;
    size = 2;
    // Index 0 is "S", the value set first. Its name arrives even though two bytes are too few for
    // its data.
    EXPECT_EQ(regEnumValue(key, 0, name, &type, buf, &size), kErrorMoreData);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(name, "S");
}

TEST_F(RegistryTest, QueryInfoCountsInUtf16Units) {
    RegKey key;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Info", kRegReadWrite, key), kErrorSuccess);
    RegKey sub;
    // The name has 6 bytes in UTF-8 and three characters, but 4 UTF-16 units, and 4 is the maximum
    // expected below. Counting bytes or characters would give 6 or 3.
    ASSERT_EQ(regCreateKey(key, "ab\xF0\x9F\x98\x80", kRegRead, sub), kErrorSuccess);  // 2 + a surrogate pair
    // Reuses sub, which from here on names "x" and no longer the first subkey.
    ASSERT_EQ(regCreateKey(key, "x", kRegRead, sub), kErrorSuccess);
    ASSERT_EQ(regSetValue(key, "long value name", kRegBinary, Bytes(300, 1)), kErrorSuccess);
    ASSERT_EQ(regSetString(key, "", "d"), kErrorSuccess);

    RegKeyInfo info;
    ASSERT_EQ(regQueryInfoKey(key, info), kErrorSuccess);
    EXPECT_EQ(info.subKeyCount, 2u);
    EXPECT_EQ(info.maxSubKeyNameLength, 4u);
    EXPECT_EQ(info.valueCount, 2u);
    // "long value name" has 15 characters; the other value has the empty name and 4 bytes of data,
    // so both maxima come from this one.
    EXPECT_EQ(info.maxValueNameLength, 15u);
    EXPECT_EQ(info.maxValueDataLength, 300u);

    RegKeyInfo empty;
    // sub names "x", which has nothing below it. The sum covers three fields in one check.
    ASSERT_EQ(regQueryInfoKey(sub, empty), kErrorSuccess);
    EXPECT_EQ(empty.subKeyCount + empty.valueCount + empty.maxValueDataLength, 0u);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndOnlyThat) {
    // "AB" begins with "A", and "B2" with "B". A deletion that matched paths by prefix without
    // regard to the separator would take "AB" along with the tree of "A".
    for (const char* path : {"SOFTWARE\\A\\B\\C", "SOFTWARE\\A\\B2", "SOFTWARE\\AB", "SOFTWARE\\Keep"}) {
        RegKey k;
        ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, path, kRegReadWrite, k), kErrorSuccess);
        // Each key carries a value, so that the checks below can tell a key that was kept from one
        // that was created again.
        ASSERT_EQ(regSetString(k, "v", path), kErrorSuccess);
    }
    RegKey deep;
    // Opened before the deletion, to show afterwards what a handle of a vanished key reports.
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\A\\B\\C", kRegReadWrite, deep), kErrorSuccess);

    RegKey a;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\A", kRegReadWrite, a), kErrorSuccess);
    EXPECT_EQ(regDeleteKey(a, "B"), kErrorAccessDenied) << "a key with subkeys needs the tree deletion";

    EXPECT_EQ(regDeleteTree(RegRoot::LocalMachine, "software\\a"), kErrorSuccess);
    RegKey gone;
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\A\\B", kRegRead, gone), kErrorFileNotFound);
    // By path the key is simply not found, while a handle that was opened earlier reports
    // kErrorKeyDeleted.
    EXPECT_EQ(regSetDword(deep, "x", 1), kErrorKeyDeleted) << "an open handle of a deleted key";
    std::uint32_t size = 0;
    EXPECT_EQ(regQueryValue(deep, "v", nullptr, nullptr, &size), kErrorKeyDeleted);
    // The tree deletion took "A" itself too, so a second one finds nothing.
    EXPECT_EQ(regDeleteTree(RegRoot::LocalMachine, "SOFTWARE\\A"), kErrorFileNotFound);

    // A fresh key of the same name is a new key, and the old handle stays deleted.
    RegKey fresh;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\A\\B\\C", kRegReadWrite, fresh), kErrorSuccess);
    // The deleted key of this path had a value "v". That it is missing here shows that the new key
    // took over nothing from the old one.
    EXPECT_EQ(regQueryValue(fresh, "v", nullptr, nullptr, &size), kErrorFileNotFound);
    EXPECT_EQ(regSetDword(deep, "x", 1), kErrorKeyDeleted);

    // The same when the deleted key was the newest one (its id must not be handed out again).
    RegKey newest;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Newest", kRegReadWrite, newest), kErrorSuccess);
    ASSERT_EQ(regDeleteTree(RegRoot::LocalMachine, "SOFTWARE\\Newest"), kErrorSuccess);
    RegKey later;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Later", kRegReadWrite, later), kErrorSuccess);
    // If "Later" had received the id of "Newest", this write would succeed and land in the wrong
    // key.
    EXPECT_EQ(regSetDword(newest, "x", 1), kErrorKeyDeleted);
    // Removed again so that it does not appear in the list of subkeys below.
    ASSERT_EQ(regDeleteKey(RegRoot::LocalMachine, "SOFTWARE\\Later"), kErrorSuccess);

    RegKey software;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE", kRegReadWrite, software), kErrorSuccess);
    // "A" is back because of the fresh key above. "Classes" is listed although this test does not
    // create it.
    EXPECT_EQ(subkeysOf(software), (std::vector<std::string>{"A", "AB", "Classes", "Keep"}));

    // An empty path empties the key itself but keeps it.
    RegKey ab;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\AB", kRegReadWrite, ab), kErrorSuccess);
    RegKey child;
    ASSERT_EQ(regCreateKey(ab, "Child", kRegRead, child), kErrorSuccess);
    EXPECT_EQ(regDeleteTree(ab, ""), kErrorSuccess);
    RegKeyInfo info;
    ASSERT_EQ(regQueryInfoKey(ab, info), kErrorSuccess);
    // Both the subkey "Child" and the value "v" are gone, while the handle ab still works.
    EXPECT_EQ(info.subKeyCount + info.valueCount, 0u);

    // The plain deletion succeeds now because "AB" has no subkeys left.
    EXPECT_EQ(regDeleteKey(software, "AB"), kErrorSuccess);
    EXPECT_EQ(regDeleteKey(software, "AB"), kErrorFileNotFound);
    EXPECT_EQ(regDeleteValue(software, "nothing"), kErrorFileNotFound);
    RegKey keep;
    ASSERT_EQ(regOpenKey(software, "Keep", kRegRead, keep), kErrorSuccess);
    EXPECT_EQ(valueNamesOf(keep), std::vector<std::string>{"v"});
}

TEST_F(RegistryTest, ClassesRootIsTheMachineClassesKey) {
    RegKey viaClasses;
    ASSERT_EQ(regCreateKey(RegRoot::ClassesRoot, "CLSID\\{25020B2B-F44B-47E0-B892-416DEBF84CF5}\\InprocServer32",
                           kRegReadWrite, viaClasses),
              kErrorSuccess);
    ASSERT_EQ(regSetString(viaClasses, "", "/opt/OstrelProApo.so"), kErrorSuccess);

    RegKey viaMachine;
    // The same key by its machine path, with the GUID in lower case, so both the mapping of the
    // root and the folding of case are needed to find it.
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine,
                         "SOFTWARE\\Classes\\clsid\\{25020b2b-f44b-47e0-b892-416debf84cf5}\\InprocServer32", kRegRead,
                         viaMachine),
              kErrorSuccess);
    std::uint32_t type = 0;
    Bytes data;
    ASSERT_EQ(regGetValue(viaMachine, "", type, data), kErrorSuccess);
    EXPECT_EQ(regSzFromData(data), "/opt/OstrelProApo.so");

    // Written below HKLM, seen below HKCR.
    RegKey engine;
    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Classes\\AudioEngine\\AudioProcessingObjects\\{X}",
                           kRegReadWrite, engine),
              kErrorSuccess);
    RegKey seen;
    EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "AudioEngine\\AudioProcessingObjects\\{X}", kRegRead, seen),
              kErrorSuccess);

    // Per-user classes never show through: HKCU is another database.
    RegKey user;
    ASSERT_EQ(regCreateKey(RegRoot::CurrentUser, "Software\\Classes\\CLSID\\{USER}", kRegReadWrite, user),
              kErrorSuccess);
    RegKey notSeen;
    EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "CLSID\\{USER}", kRegRead, notSeen), kErrorFileNotFound);
    // The other direction: a class registered for the machine does not appear below the user's
    // root either.
    EXPECT_EQ(regOpenKey(RegRoot::CurrentUser, "Software\\Classes\\CLSID\\{25020B2B-F44B-47E0-B892-416DEBF84CF5}",
                         kRegRead, notSeen),
              kErrorFileNotFound);
    EXPECT_NE(registryDatabasePath(RegRoot::CurrentUser), registryDatabasePath(RegRoot::LocalMachine));
    EXPECT_EQ(registryDatabasePath(RegRoot::ClassesRoot), registryDatabasePath(RegRoot::LocalMachine));

    // Deleting through one root deletes what the other shows.
    EXPECT_EQ(regDeleteTree(RegRoot::LocalMachine, "SOFTWARE\\Classes\\CLSID"), kErrorSuccess);
    EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "CLSID", kRegRead, notSeen), kErrorFileNotFound);
    // This handle came through ClassesRoot and the deletion through LocalMachine, yet both concern
    // one stored key.
    EXPECT_EQ(regSetDword(viaClasses, "x", 1), kErrorKeyDeleted);
}

TEST_F(RegistryTest, BadPathsAndNamesAreRefused) {
    RegKey key;
    // One character over the limit for a key name; the table below also checks that 255 is
    // accepted.
    const std::string longName(256, 'n');
    struct Case {
        std::string path;
        RegStatus expected;
    };
    // A malformed path and a name that is too long give different codes. A leading or doubled
    // backslash is refused, while a single trailing one is tolerated. The explicit length 12 keeps
    // the NUL inside the string, which would otherwise end after "a".
    const Case cases[] = {
        {"\\SOFTWARE", kErrorBadPathname},
        {"SOFTWARE\\\\X", kErrorBadPathname},
        {std::string("SOFTWARE\\a\0b", 12), kErrorBadPathname},
        {"SOFTWARE\\\xC3", kErrorBadPathname},  // cut UTF-8 sequence
        {"SOFTWARE\\" + longName, kErrorInvalidParameter},
        {"SOFTWARE\\" + std::string(255, 'n'), kErrorSuccess},
        {"SOFTWARE\\Trailing\\", kErrorSuccess},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regCreateKey(RegRoot::LocalMachine, c.path, kRegReadWrite, key), c.expected) << c.path;
    }
    // Opened without the trailing backslash, which shows that the backslash did not become part of
    // the name or add a level.
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\Trailing", kRegReadWrite, key), kErrorSuccess);
    // Value names have a limit of their own, and 16384 characters exceed it.
    EXPECT_EQ(regSetDword(key, std::string(16384, 'v'), 1), kErrorInvalidParameter);
    EXPECT_EQ(regSetValue(key, "v", kRegBinary, nullptr, 4), kErrorInvalidParameter);
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE", 0x20000, key), kErrorInvalidParameter);
    EXPECT_EQ(regDeleteTree(RegRoot::LocalMachine, ""), kErrorSuccess) << "empties HKLM, keeps the root";
    // The root stays even when it is empty, as it is after the line above.
    EXPECT_EQ(regDeleteKey(RegRoot::LocalMachine, ""), kErrorAccessDenied);

    // A handle that was never opened is reported as invalid, which differs from the code for a
    // deleted key.
    RegKey closed;
    EXPECT_EQ(regSetDword(closed, "v", 1), kErrorInvalidHandle);
    std::string name;
    EXPECT_EQ(regEnumKey(closed, 0, name), kErrorInvalidHandle);
}

TEST_F(RegistryTest, ReadOnlyHandlesAndMissingDatabase) {
    const std::filesystem::path db = registryDatabasePath(RegRoot::LocalMachine);
    RegKey key;
    // Without a database the reader gets the same answer as for a missing key, so callers need no
    // special case for a fresh system.
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE", kRegRead, key), kErrorFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(db)) << "a reader must not create the registry";

    ASSERT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\R", kRegReadWrite, key), kErrorSuccess);
    // The database is the administrators' alone; everybody reads the copy beside it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The side files need the same mode as the database, since the "-wal" file holds pages of
        // it. A missing file has unknown permissions and would fail this comparison too.
        EXPECT_EQ(std::filesystem::status(db.string() + suffix).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0600))
            << suffix;
    }
    EXPECT_EQ(std::filesystem::status(db.parent_path() / "registry-public.sqlite3").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0644));

    RegKey reader;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\R", kRegRead, reader), kErrorSuccess);
    // The refusals here come from the handle's access: the same process has just written through
    // key.
    EXPECT_EQ(regSetDword(reader, "v", 1), kErrorAccessDenied);
    // "v" does not exist, so kErrorAccessDenied instead of kErrorFileNotFound shows that the right
    // is checked before the value is looked up.
    EXPECT_EQ(regDeleteValue(reader, "v"), kErrorAccessDenied);
    RegKey child;
    // The access asked for the child does not help, because creating it needs write access on the
    // parent handle.
    EXPECT_EQ(regCreateKey(reader, "Child", kRegReadWrite, child), kErrorAccessDenied);
    EXPECT_EQ(regDeleteTree(reader, ""), kErrorAccessDenied);

    // A write handle opened below a read handle writes.
    ASSERT_EQ(regOpenKey(reader, "", kRegReadWrite, child), kErrorSuccess);
    EXPECT_EQ(regSetDword(child, "v", 1), kErrorSuccess);

    // The per-user database is private to its user.
    RegKey user;
    ASSERT_EQ(regCreateKey(RegRoot::CurrentUser, "Software\\Ostrel", kRegReadWrite, user), kErrorSuccess);
    EXPECT_EQ(std::filesystem::status(registryDatabasePath(RegRoot::CurrentUser)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0600));
}

TEST_F(RegistryTest, ForeignOrDamagedDatabaseIsReportedNotOverwritten) {
    const std::filesystem::path db = registryDatabasePath(RegRoot::LocalMachine);
    const std::string garbage(4096, 'x');
    {
        // The inner scope closes the stream, so that the bytes are in the file before the registry
        // opens it.
        std::ofstream f(db, std::ios::binary);
        f << garbage;
    }
    RegKey key;
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE", kRegRead, key), kErrorRegistryCorrupt);
    // Creating a key must not fall back to a new database when the existing file cannot be read.
    EXPECT_EQ(regCreateKey(RegRoot::LocalMachine, "SOFTWARE\\X", kRegReadWrite, key), kErrorRegistryCorrupt);
    EXPECT_EQ(readFile(db), garbage);
}

}  // namespace
}  // namespace ostrel::registry_test
