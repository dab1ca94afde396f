// Value data encodings and the names of roots and types.
#include "system/registry/registry.h"

#include <gtest/gtest.h>

namespace ostrel::registry_test {
namespace {

using namespace ostrel::system;
using Bytes = std::vector<std::uint8_t>;

// Pins the byte layout of value data and the lookup of root and type names, calling the conversion
// functions directly with no key opened. Encoders are compared with literal little-endian bytes,
// decoders are then fed damaged data as well as encoder output, and the last test checks path
// prefixes and type names, including ones that must be refused.
TEST(RegistryData, StringEncodingsMatchTheWindowsLayout) {
    EXPECT_EQ(regSzData("abc"), (Bytes{0x61, 0, 0x62, 0, 0x63, 0, 0, 0}));
    EXPECT_EQ(regSzData(""), (Bytes{0, 0}));
    // é is one unit, U+1F600 a surrogate pair.
    EXPECT_EQ(regSzData("\xC3\xA9\xF0\x9F\x98\x80"), (Bytes{0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    // The list closes with one zero unit after the last string's own terminator: "a" takes 4
    // bytes, "bc" 6 and the end 2, so 12 in all. An empty list is that end unit alone.
    EXPECT_EQ(regMultiSzData({"a", "bc"}), (Bytes{0x61, 0, 0, 0, 0x62, 0, 0x63, 0, 0, 0, 0, 0}));
    EXPECT_EQ(regMultiSzData({}), (Bytes{0, 0}));
    EXPECT_EQ(regDwordData(0x0000000F), (Bytes{0x0F, 0, 0, 0}));
    EXPECT_EQ(regQwordData(0x0102030405060708ull), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(RegistryData, DecodingStopsAtTheRightPlace) {
    struct Case {
        Bytes data;
        std::string text;
    };
    // In the surrogate row 0xD800 has no partner and decodes to U+FFFD, while the "a" after it
    // survives. The expected literal is split because "a" is a hex digit and would be read as part
    // of \xBD.
    const Case strings[] = {
        {{0x61, 0, 0x62, 0, 0, 0}, "ab"},
        {{0x61, 0, 0x62, 0}, "ab"},          // no terminator
        {{0x61, 0, 0x62}, "a"},              // odd last byte ignored
        {{0x61, 0, 0, 0, 0x62, 0}, "a"},     // up to the first NUL
        {{0x00, 0xD8, 0x61, 0}, "\xEF\xBF\xBD" "a"},  // unpaired surrogate
        {{}, ""},
    };
    for (const auto& c : strings) EXPECT_EQ(regSzFromData(c.data), c.text);

    EXPECT_EQ(regMultiSzFromData(regMultiSzData({"x", "yz", "\xC3\xA9"})),
              (std::vector<std::string>{"x", "yz", "\xC3\xA9"}));
    EXPECT_TRUE(regMultiSzFromData(Bytes{0, 0, 0x61, 0, 0, 0}).empty()) << "a first empty string ends the list";
    // "b" has neither a terminator nor an end unit after it, yet it still counts as a string.
    EXPECT_EQ(regMultiSzFromData(Bytes{0x61, 0, 0, 0, 0x62, 0}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16("Gr\xC3\xBC\xC3\x9F\xF0\x9F\x98\x80")), "Gr\xC3\xBC\xC3\x9F\xF0\x9F\x98\x80");
}

TEST(RegistryData, RootAndTypeNames) {
    struct Case {
        const char* path;
        RegRoot root;
        const char* rest;
    };
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\X", RegRoot::LocalMachine, "SOFTWARE\\X"},
        {"hkey_local_machine\\A", RegRoot::LocalMachine, "A"},
        {"HKCR", RegRoot::ClassesRoot, ""},
        {"HKEY_CLASSES_ROOT\\CLSID", RegRoot::ClassesRoot, "CLSID"},
        {"HKCU\\Software", RegRoot::CurrentUser, "Software"},
        {"HKEY_CURRENT_USER\\", RegRoot::CurrentUser, ""},
    };
    for (const auto& c : cases) {
        RegRoot root{};
        std::string rest;
        ASSERT_TRUE(parseRegistryPath(c.path, root, rest)) << c.path;
        EXPECT_EQ(root, c.root) << c.path;
        EXPECT_EQ(rest, c.rest) << c.path;
    }
    RegRoot root{};
    std::string rest;
    EXPECT_FALSE(parseRegistryPath("HKU\\x", root, rest));
    // A root name has to end at a backslash or at the end of the path, so HKLM followed by another
    // letter is no match.
    EXPECT_FALSE(parseRegistryPath("HKLMX\\x", root, rest));

    std::uint32_t type = 0;
    ASSERT_TRUE(regTypeFromName("reg_multi_sz", type));
    EXPECT_EQ(type, kRegMultiSz);
    EXPECT_EQ(regTypeName(kRegQword), "REG_QWORD");
    EXPECT_EQ(regTypeName(0x1234), "REG_UNKNOWN");
    EXPECT_FALSE(regTypeFromName("REG_FOO", type));
}

}  // namespace
}  // namespace ostrel::registry_test
