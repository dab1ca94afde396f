#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
    bool flag = false;
    std::vector<std::string> files;
    std::string jobs;
};

const ostrel::OptionRow<Seen> kRows[] = {
    {"--flag", nullptr, [](Seen& s, const std::string&, std::string&) { return s.flag = true; }},
    {"--file", "a file",
     [](Seen& s, const std::string& value, std::string& error) {
         if (value.empty()) {
             error = "--file needs a file name";
             return false;
         }
         s.files.push_back(value);
         return true;
     }},
    {"-j", "a number", [](Seen& s, const std::string& value, std::string&) { return !(s.jobs = value).empty(); }},
};
constexpr std::string_view kAttached[] = {"-j"};

struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;  // when not ok
    std::vector<std::string> files;
    std::vector<std::string> positional;
    std::string jobs;
    bool flag;
};

TEST(OptionTable, ParsesNamesValuesAndPositionalsAndNamesWhatIsWrong) {
    const Case cases[] = {
        {{"--file", "a", "--file=b", "x"}, true, "", {"a", "b"}, {"x"}, "", false},
        {{"--flag", "--", "--file", "-"}, true, "", {}, {"--file", "-"}, "", true},
        {{"-j8", "-j=3", "-", "y"}, true, "", {}, {"-", "y"}, "3", false},
        {{"-j", "4"}, true, "", {}, {}, "4", false},
        {{"--flag=1"}, false, "--flag takes no value", {}, {}, "", false},
        {{"--file"}, false, "--file needs a file", {}, {}, "", false},
        {{"--file="}, false, "--file needs a file name", {}, {}, "", false},
        {{"--nope"}, false, "unknown option \"--nope\" (see --help)", {}, {}, "", false},
        {{"-x=1"}, false, "unknown option \"-x=1\" (see --help)", {}, {}, "", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        Seen seen;
        std::vector<std::string> positional;
        std::string error;
        const bool ok = ostrel::parseOptionTable<Seen>(static_cast<int>(argv.size()), argv.data(), kRows, seen,
                                                       positional, error, kAttached);
        SCOPED_TRACE(args.size() > 1 ? args[1] : "");
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(seen.files, c.files);
        EXPECT_EQ(positional, c.positional);
        EXPECT_EQ(seen.jobs, c.jobs);
        EXPECT_EQ(seen.flag, c.flag);
    }
}

}  // namespace
