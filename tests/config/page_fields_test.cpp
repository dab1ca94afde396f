// The page's module of configuration fields is committed; it must say what the C++ table says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "tests/config/page_module.h"

using namespace ostrel;

namespace {

// The path points into the source tree, so the test reads, and on request rewrites, the committed
// copy and not one in the build folder.
const std::string kModulePath = std::string(OSTREL_SOURCE_DIR) + "/studio/web/" + kPageFieldsModuleName;

}  // namespace

TEST(PageFields, CommittedModuleMatchesTheTable) {
    const std::string expected = pageFieldsModule();
    // Only a value that starts with 1 updates the file. The test then goes on to the comparison
    // below, so an update run also checks what was written.
    if (const char* update = std::getenv("OSTREL_UPDATE_PAGE_FIELDS"); update && *update == '1') {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for reading. Both streams are binary, so line endings
        // compare byte for byte.
        std::ofstream(kModulePath, std::ios::binary) << expected;
    }
    std::ifstream in(kModulePath, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << kModulePath;
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), expected) << kModulePath << " differs from the field table; regenerate it with "
                                    << "OSTREL_UPDATE_PAGE_FIELDS=1 and this test";
}

TEST(PageFields, OneEntryPerMemberWithItsRange) {
    const std::string text = pageFieldsModule();
    // Spot checks of the forms the page relies on.
    EXPECT_NE(text.find("export const bandCountMax = 16;"), std::string::npos);
    EXPECT_NE(text.find("{ path: \"compressor.thresholdDb\", group: \"compressor\", name: \"thresholdDb\", "
                        "label: \"Threshold\", type: \"float\", min: -60, max: 0, default: -24.4, unit: \"dB\", "
                        "step: 0.1 },"),
              std::string::npos);
    EXPECT_NE(text.find("{ path: \"eqEnabled\", group: \"eq\", name: \"eqEnabled\""), std::string::npos);
    EXPECT_NE(text.find("{ path: \"color.airPct\""), std::string::npos);
    EXPECT_NE(text.find("name: \"slope\", label: \"Slope\", type: \"enum\", min: 12, max: 48, default: 12"),
              std::string::npos);
    std::size_t entries = 0;
    // The next search starts one character after the last hit, so each entry is counted once.
    for (std::size_t at = text.find("{ path: "); at != std::string::npos; at = text.find("{ path: ", at + 1))
        ++entries;
    EXPECT_EQ(entries, configFields().size());
}
