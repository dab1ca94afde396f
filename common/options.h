// A table-driven command line: each row names an option, says what its value is (or that it takes
// none) and what it does. "--name=value" and "--name value" are the same, "--" ends the options, and
// anything not starting with "-" (or "-" alone) is a positional argument.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

template <typename State>
struct OptionRow {
    const char* name;
    const char* valueWhat;  // what the value is ("a file"), or nullptr for an option without a value
    bool (*apply)(State& state, const std::string& value, std::string& error);
};

// Short options whose value may follow the name directly ("-j8" for "-j 8"), such as "-j".
template <typename State>
bool parseOptionTable(int argc, char** argv, std::span<const OptionRow<State>> table, State& state,
                      std::vector<std::string>& positional, std::string& error,
                      std::span<const std::string_view> attachedValueOptions = {}) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (endOfOptions || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        bool shortWithValue = false;
        for (const std::string_view name : attachedValueOptions) {
            if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0) {
                if (arg[name.size()] != '=') arg.insert(name.size(), "=");
                shortWithValue = true;
            }
        }
        std::string value;
        bool inlineValue = false;
        if (const std::size_t eq = arg.find('=');
            eq != std::string::npos && (arg.rfind("--", 0) == 0 || shortWithValue)) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        const OptionRow<State>* option = nullptr;
        for (const OptionRow<State>& row : table) {
            if (arg == row.name) option = &row;
        }
        if (option == nullptr) {
            error = "unknown option \"" + arg + "\" (see --help)";
            return false;
        }
        if (option->valueWhat == nullptr && inlineValue) {
            error = arg + " takes no value";
            return false;
        }
        if (option->valueWhat != nullptr && !inlineValue) {
            if (i + 1 >= argc) {
                error = arg + " needs " + option->valueWhat;
                return false;
            }
            value = argv[++i];
        }
        if (!option->apply(state, value, error)) return false;
    }
    return true;
}

}  // namespace ostrel
