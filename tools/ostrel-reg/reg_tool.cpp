// ostrel-reg: query, add, delete and export registry keys from the command line, with the commands,
// switches and output layout of the Windows reg tool, so that administrators and tests can inspect and
// seed the registry of this machine.
#include "tools/ostrel-reg/reg_tool.h"

#include "common/text.h"
#include "os/atomic_file.h"
#include "os/paths.h"
#include "system/registry/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::regtool {

namespace reg = ostrel::system;

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  ostrel-reg query  KEY [/v NAME | /ve] [/s]\n"
    "  ostrel-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "  ostrel-reg delete KEY [/v NAME | /ve] [/f]\n"
    "  ostrel-reg export KEY FILE [/y]\n"
    "KEY begins with HKLM, HKCR or HKCU (or HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER).\n"
    "TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.\n"
    "REG_MULTI_SZ items are separated by \\0; REG_DWORD and REG_QWORD take decimal or 0x hexadecimal;\n"
    "REG_BINARY and REG_NONE take hexadecimal digits.\n";

// The command line after parsing. An unset valueName means that the command is about the key
// itself, while an empty string means the key's default value, so the two must not be merged.
// Unset type and data let cmdAdd tell a missing switch from an empty argument.
struct Options {
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::string> valueName;  // set by /v NAME or /ve ("")
    std::optional<std::string> type;
    std::optional<std::string> data;
    bool recursive = false;
    bool force = false;
    bool overwriteFile = false;
};

// A root and the path below it. An empty subKey stands for the root itself, which add refuses to
// create and delete refuses to remove.
struct KeyRef {
    reg::RegRoot root = reg::RegRoot::LocalMachine;
    std::string subKey;  // without trailing separator

    // Builds the path shown in messages, in query output and in the section headers of an export;
    // the separator is left out for a bare root.
    std::string display() const {
        std::string s(reg::regRootName(root, true));
        if (!subKey.empty()) s += "\\" + subKey;
        return s;
    }
};

// Gives back the exit code 1, so a command can report and leave in one statement.
int fail(RegToolIo& io, const std::string& message) {
    io.err << "ERROR: " << message << "\n";
    return 1;
}

std::string errText(reg::RegStatus e) {
    return std::string(reg::regStatusText(e)) + " (err " + std::to_string(e) + ")";
}

std::string valueLabel(const std::string& name) { return name.empty() ? "(Default)" : "\"" + name + "\""; }

// Matches "/name" or "-name" regardless of ASCII case. Only arg is lowered, so name must be passed
// in lower case: "/VE" matches "ve". The length test keeps "/v" and "/ve" apart.
bool isSwitch(std::string_view arg, std::string_view name) {
    if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = arg[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// Sorts the arguments into switches and positional ones. It checks the form alone; whether a
// switch makes sense for the command is left to the command functions, which ignore those they do
// not use.
bool parseArgs(const std::vector<std::string>& args, Options& o, std::string& error) {
    const int argc = static_cast<int>(args.size()) + 1;
    // Shifts the index by one so that the loop counts like main's argv: 1 is the command and the
    // rest starts at 2.
    const auto argv = [&args](int i) -> const char* { return args[static_cast<std::size_t>(i - 1)].c_str(); };
    if (argc < 2) {
        error = "missing command";
        return false;
    }
    o.command = argv(1);
    for (char& c : o.command) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv(i);
        // Takes the next argument by moving i past it, so the loop does not see it again. It is
        // taken as it stands, even when it looks like a switch: "/d /f" sets the data to "/f" and
        // does not force anything.
        auto needArg = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                error = std::string("switch ") + std::string(a) + " needs " + what;
                return nullptr;
            }
            return argv(++i);
        };
        if (isSwitch(a, "v")) {
            // /v and /ve set the same field, so either one after the other is refused too. For /t
            // and /d the last one given wins.
            if (o.valueName) {
                error = "give /v or /ve only once";
                return false;
            }
            const char* v = needArg("a value name");
            if (v == nullptr) return false;
            o.valueName = v;
        } else if (isSwitch(a, "ve")) {
            if (o.valueName) {
                error = "give /v or /ve only once";
                return false;
            }
            o.valueName = "";
        } else if (isSwitch(a, "t")) {
            const char* v = needArg("a type");
            if (v == nullptr) return false;
            o.type = v;
        } else if (isSwitch(a, "d")) {
            const char* v = needArg("data");
            if (v == nullptr) return false;
            o.data = v;
        } else if (isSwitch(a, "s")) {
            o.recursive = true;
        } else if (isSwitch(a, "f")) {
            o.force = true;
        } else if (isSwitch(a, "y")) {
            o.overwriteFile = true;
        } else if (!a.empty() && a[0] == '/' && a.size() <= 3) {
            // Only short words count as mistyped switches. "/xy" is refused, but a longer one such
            // as "/tmp/out.reg" becomes a positional argument, so an absolute path can name the
            // export file.
            error = "unknown switch " + std::string(a);
            return false;
        } else {
            o.positional.emplace_back(a);
        }
    }
    return true;
}

// Splits the text into root and subkey. Trailing backslashes are dropped so that display and the
// child paths built from it do not get a doubled or dangling separator.
bool parseKey(const std::string& text, KeyRef& key) {
    std::string sub;
    if (!reg::parseRegistryPath(text, key.root, sub)) return false;
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    key.subKey = sub;
    return true;
}

// --- Showing values -----------------------------------------------------------------------------

std::string hexBytes(const std::vector<std::uint8_t>& data) {
    std::string s;
    for (std::uint8_t b : data) {
        s.push_back(kHexDigitsUpper[b >> 4]);
        s.push_back(kHexDigitsUpper[b & 15]);
    }
    return s;
}

// Joins up to the given number of bytes, lowest first: 10 27 00 00 becomes 0x2710, which is 10000.
// Missing bytes count as zero. The number must not exceed 8, or the shift would pass the width of
// the result.
std::uint64_t littleEndian(const std::vector<std::uint8_t>& data, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes && i < data.size(); ++i) v |= std::uint64_t{data[i]} << (8 * i);
    return v;
}

// Turns stored data into the text for a query line. Data that does not have the size its number
// type calls for leaves the switch and is shown as plain hexadecimal, so that damaged values can
// still be seen.
std::string showData(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    char buf[32];
    switch (type) {
        case reg::kRegSz:
        case reg::kRegExpandSz:
            return reg::regSzFromData(data);
        case reg::kRegMultiSz: {
            std::string s;
            const auto items = reg::regMultiSzFromData(data);
            // Joins the items with a backslash and a zero as two visible characters, the same
            // separator that /d takes on input.
            for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "\\0" : "") + items[i];
            return s;
        }
        case reg::kRegDword:
            if (data.size() != 4) break;
            std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(littleEndian(data, 4)));
            return buf;
        case reg::kRegQword:
            if (data.size() != 8) break;
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(littleEndian(data, 8)));
            return buf;
        default:
            break;
    }
    return hexBytes(data);
}

void printValue(RegToolIo& io, const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    io.out << "    " << (name.empty() ? "(Default)" : name) << "    " << reg::regTypeName(type) << "    "
              << showData(type, data) << "\n";
}

// Calls fn(name, type, data) for every value of the key in enumeration order.
template <typename Fn>
reg::RegStatus forEachValue(const reg::RegKey& key, Fn&& fn) {
    // The index runs until the registry reports no more items, which counts as success here; other
    // errors end the walk and go to the caller. fn must not add or delete values of this key,
    // since that could shift the numbering under the loop.
    for (std::uint32_t i = 0;; ++i) {
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        const reg::RegStatus e = reg::regEnumValue(key, i, name, type, data);
        if (e == reg::kErrorNoMoreItems) return reg::kErrorSuccess;
        if (e != reg::kErrorSuccess) return e;
        fn(name, type, data);
    }
}

// Collects the names before the caller opens or prints a child, so the enumeration does not run
// interleaved with the work on the subkeys. Names are appended, so the caller passes an empty
// list.
reg::RegStatus subkeyNames(const reg::RegKey& key, std::vector<std::string>& names) {
    for (std::uint32_t i = 0;; ++i) {
        std::string name;
        const reg::RegStatus e = reg::regEnumKey(key, i, name);
        if (e == reg::kErrorNoMoreItems) return reg::kErrorSuccess;
        if (e != reg::kErrorSuccess) return e;
        names.push_back(name);
    }
}

// Prints the key's path and values; with recursive, then every subkey the same way. Otherwise the
// subkeys' full paths follow, one per line, as reg does.
reg::RegStatus queryKey(RegToolIo& io, const reg::RegKey& key, const std::string& path, bool recursive) {
    // Output is written as the walk goes on, so an error further down leaves the part already read
    // on the screen, followed by the message from cmdQuery.
    io.out << path << "\n";
    if (reg::RegStatus e = forEachValue(key, [&io](const std::string& name, std::uint32_t type,
                                                         const std::vector<std::uint8_t>& data) {
            printValue(io, name, type, data);
        }); e != reg::kErrorSuccess) return e;
    io.out << "\n";
    std::vector<std::string> subkeys;
    if (reg::RegStatus e = subkeyNames(key, subkeys); e != reg::kErrorSuccess) return e;
    for (const auto& name : subkeys) {
        const std::string childPath = path + "\\" + name;
        if (!recursive) {
            io.out << childPath << "\n";
            continue;
        }
        reg::RegKey child;
        if (reg::RegStatus e = reg::regOpenKey(key, name, reg::kRegRead, child); e != reg::kErrorSuccess) {
            // Deleted by another process meanwhile: skip it, as a listing of a live tree would.
            if (e == reg::kErrorFileNotFound) continue;
            return e;
        }
        // The child's handle stays open during the descent, so there is one open key for each
        // level of depth.
        if (reg::RegStatus e = queryKey(io, child, childPath, true); e != reg::kErrorSuccess) return e;
    }
    return reg::kErrorSuccess;
}

// The value's name as it was first spelled (names match regardless of case).
std::string storedValueName(const reg::RegKey& key, const std::string& name) {
    // Looks through the values for one with an equal name and returns its stored spelling. If none
    // is found, for example because the value has just been deleted, the name given by the user is
    // returned.
    std::string stored;
    for (std::uint32_t i = 0; reg::regEnumValue(key, i, stored, nullptr, nullptr, nullptr) == reg::kErrorSuccess; ++i) {
        if (reg::regNamesEqual(stored, name)) return stored;
    }
    return name;
}

int cmdQuery(RegToolIo& io, const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 1) return fail(io, "query takes one key\n" + std::string(kUsage));
    reg::RegKey key;
    if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegRead, key); e != reg::kErrorSuccess) {
        return fail(io, "cannot open key " + ref.display() + ": " + errText(e));
    }
    io.out << "\n";
    if (o.valueName) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        const reg::RegStatus e = reg::regGetValue(key, *o.valueName, type, data);
        // A default value that was never set is a normal state: it is shown as not set and the
        // exit code is 0. A missing named value goes on to the error below.
        if (e == reg::kErrorFileNotFound && o.valueName->empty()) {
            io.out << ref.display() << "\n    (Default)    REG_SZ    (value not set)\n\n";
            return 0;
        }
        if (e != reg::kErrorSuccess) {
            return fail(io, "cannot read value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
        io.out << ref.display() << "\n";
        // Shows the name as it is stored, not as it was typed, so the line agrees with a full
        // listing of the key.
        printValue(io, storedValueName(key, *o.valueName), type, data);
        io.out << "\n";
        return 0;
    }
    if (reg::RegStatus e = queryKey(io, key, ref.display(), o.recursive); e != reg::kErrorSuccess) {
        return fail(io, "cannot read key " + ref.display() + ": " + errText(e));
    }
    return 0;
}

// --- Adding -------------------------------------------------------------------------------------

bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    // Reads decimal digits or, after 0x, hexadecimal ones, and fails when the result would exceed
    // max. Signs, spaces and an empty text are refused. A leading zero does not mean octal: "010"
    // is ten.
    if (text.empty()) return false;
    std::size_t i = 0;
    int base = 10;
    // At least one digit must follow the prefix; a bare "0x" stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Tests before multiplying, so v cannot wrap around. With a max of 255, "256" reaches v =
        // 25 and d = 6; (255 - 6) / 10 is 24, so it fails, while "255" gives 25 and passes. max
        // must be at least the largest digit, 15, or the subtraction itself would wrap.
        if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}

// Two digits make one byte, so "0aff" gives 0A FF and an odd length is refused. An empty text is
// valid and gives no bytes. After a failure out may hold the bytes read so far.
bool parseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint64_t b = 0;
        // Adding the prefix makes parseNumber read the pair as hexadecimal, and it also refuses
        // any other character in it.
        if (!parseNumber("0x" + text.substr(i, 2), 0xFF, b)) return false;
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return true;
}

// Value data from the /d text for a type; false with a message when the text does not fit the type.
bool encodeData(std::uint32_t type, const std::string& text, std::vector<std::uint8_t>& data, std::string& error) {
    switch (type) {
        case reg::kRegSz:
        case reg::kRegExpandSz:
            data = reg::regSzData(text);
            return true;
        case reg::kRegMultiSz: {
            std::vector<std::string> items;
            std::size_t start = 0;
            // The comparison includes the end of the text, so a trailing separator yields one last
            // empty item and is refused below instead of being dropped silently. The step of 2
            // skips both characters of the separator.
            while (start <= text.size()) {
                std::size_t sep = text.find("\\0", start);
                if (sep == std::string::npos) sep = text.size();
                items.push_back(text.substr(start, sep - start));
                start = sep + 2;
            }
            // The loop makes one empty item from an empty text; clearing it turns this case into a
            // list without items, which is allowed.
            if (text.empty()) items.clear();
            for (const auto& item : items) {
                if (item.empty()) {
                    error = "REG_MULTI_SZ data must not contain an empty item";
                    return false;
                }
            }
            data = reg::regMultiSzData(items);
            return true;
        }
        case reg::kRegDword: {
            std::uint64_t v = 0;
            // An empty text counts as 0, so /t REG_DWORD without /d stores zero.
            if (!parseNumber(text.empty() ? "0" : text, 0xFFFFFFFFull, v)) {
                error = "invalid REG_DWORD data \"" + text + "\" (decimal or 0x hexadecimal, at most 0xffffffff)";
                return false;
            }
            data = reg::regDwordData(static_cast<std::uint32_t>(v));
            return true;
        }
        case reg::kRegQword: {
            std::uint64_t v = 0;
            if (!parseNumber(text.empty() ? "0" : text, ~std::uint64_t{0}, v)) {
                error = "invalid REG_QWORD data \"" + text + "\" (decimal or 0x hexadecimal)";
                return false;
            }
            data = reg::regQwordData(v);
            return true;
        }
        case reg::kRegBinary:
        case reg::kRegNone:
            if (!parseHex(text, data)) {
                error = "invalid " + std::string(reg::regTypeName(type)) + " data \"" + text +
                        "\" (an even number of hexadecimal digits)";
                return false;
            }
            return true;
        default:
            error = "unsupported type";
            return false;
    }
}

// Asks on the terminal; without one (a script, a test, a pipe) the answer is no, never a hang.
bool confirm(RegToolIo& io, const std::string& question, const char* forceSwitch) {
    if (!io.inputIsTerminal) {
        io.err << "ERROR: " << question << " needs confirmation; standard input is not a terminal, "
               << "use " << forceSwitch << " to proceed without asking\n";
        return false;
    }
    io.out << question << " (Yes/No)? " << std::flush;
    std::string answer;
    // End of input counts as no, just like any answer that does not begin with y or Y.
    if (!std::getline(io.in, answer)) return false;
    const bool yes = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    if (!yes) io.err << "ERROR: the operation was cancelled\n";
    return yes;
}

// Creates the key if needed and sets at most one value. All arguments are checked and the data is
// encoded before the registry is touched, so a mistyped type or number does not leave a new, empty
// key behind.
int cmdAdd(RegToolIo& io, const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 1) return fail(io, "add takes one key\n" + std::string(kUsage));
    if (!o.valueName && (o.type || o.data)) return fail(io, "/t and /d need /v NAME or /ve");
    // A root cannot be created, but a value can be set directly in it, so it is refused only when
    // no value is named.
    if (ref.subKey.empty() && !o.valueName) return fail(io, "cannot create the root key " + ref.display());
    std::uint32_t type = reg::kRegSz;
    if (o.type && !reg::regTypeFromName(*o.type, type)) return fail(io, "unknown type " + *o.type + "\n" + kUsage);
    std::vector<std::uint8_t> data;
    if (o.valueName) {
        std::string error;
        // Without /d the empty text is encoded: an empty string, the number 0, an empty list or no
        // bytes, depending on the type.
        if (!encodeData(type, o.data.value_or(""), data, error)) return fail(io, error);
    }

    reg::RegKey key;
    if (reg::RegStatus e = reg::regCreateKey(ref.root, ref.subKey, reg::kRegReadWrite, key);
        e != reg::kErrorSuccess) {
        return fail(io, "cannot create or open key " + ref.display() + " for writing: " + errText(e));
    }
    if (o.valueName) {
        std::uint32_t size = 0;
        // Asks for the size alone, because only the existence of the value matters here.
        const bool exists = reg::regQueryValue(key, *o.valueName, nullptr, nullptr, &size) == reg::kErrorSuccess;
        if (exists && !o.force &&
            !confirm(io, "Value " + valueLabel(*o.valueName) + " exists in " + ref.display() + ", overwrite", "/f")) {
            // Declining leaves the old value in place and ends with exit code 1, so a script can
            // tell that nothing was written.
            return 1;
        }
        if (reg::RegStatus e = reg::regSetValue(key, *o.valueName, type, data); e != reg::kErrorSuccess) {
            return fail(io, "cannot set value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
    }
    io.out << "The operation completed successfully.\n";
    return 0;
}

// --- Deleting -----------------------------------------------------------------------------------

int cmdDelete(RegToolIo& io, const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 1) return fail(io, "delete takes one key\n" + std::string(kUsage));
    if (o.valueName) {
        reg::RegKey key;
        if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegReadWrite, key);
            e != reg::kErrorSuccess) {
            return fail(io, "cannot open key " + ref.display() + " for writing: " + errText(e));
        }
        std::uint32_t size = 0;
        if (reg::RegStatus e = reg::regQueryValue(key, *o.valueName, nullptr, nullptr, &size); e != reg::kErrorSuccess) {
            return fail(io, "cannot delete value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
        if (!o.force && !confirm(io, "Delete the registry value " + valueLabel(*o.valueName) + " of " + ref.display(), "/f"))
            return 1;
        if (reg::RegStatus e = reg::regDeleteValue(key, *o.valueName); e != reg::kErrorSuccess) {
            return fail(io, "cannot delete value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
    } else {
        // Without this test a path that names just a root would hand the whole hive to
        // regDeleteTree.
        if (ref.subKey.empty()) return fail(io, "cannot delete the root key " + ref.display());
        reg::RegKey key;
        if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegRead, key); e != reg::kErrorSuccess) {
            return fail(io, "cannot delete key " + ref.display() + ": " + errText(e));
        }
        // The handle served only to check that the key is there; it is closed so that this process
        // does not hold the key open while its tree is deleted.
        key.close();
        if (!o.force && !confirm(io, "Permanently delete the registry key " + ref.display(), "/f")) return 1;
        if (reg::RegStatus e = reg::regDeleteTree(ref.root, ref.subKey); e != reg::kErrorSuccess) {
            return fail(io, "cannot delete key " + ref.display() + ": " + errText(e));
        }
    }
    io.out << "The operation completed successfully.\n";
    return 0;
}

// --- Exporting ----------------------------------------------------------------------------------

// Text of a .reg file before it is encoded (lines end in CR LF).
class RegFileText {
public:
    void line(const std::string& s) { text_ += s + "\r\n"; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string quoted(const std::string& s) {
    // Puts a backslash before each backslash and quote, as .reg text needs: the path C:\a is
    // written as C:\\a within quotes.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// name=hex(t):xx,xx,... wrapped at about 80 columns with a trailing backslash, as the registry editor does.
std::string hexEntry(const std::string& prefix, const std::vector<std::uint8_t>& data) {
    // The prefix counts towards the width of the first line, so a long value name makes it break
    // earlier. No comma follows the last byte and no break comes after it, since a trailing
    // backslash would announce another line.
    std::string out = prefix;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out.push_back(kHexDigitsLower[data[i] >> 4]);
        out.push_back(kHexDigitsLower[data[i] & 15]);
        if (i + 1 < data.size()) {
            out.push_back(',');
            // A byte and its comma add three characters, so after a line of at most 76 the next
            // one ends by 79, and the backslash makes 80.
            if (out.size() - lineStart > 76) {
                out += "\\\r\n  ";
                // The two spaces of the indent belong to the new line, so its start is set just
                // before them.
                lineStart = out.size() - 2;
            }
        }
    }
    return out;
}

// Picks the most readable form that keeps the data exact: quoted text, dword, or hex with the type
// number. The default value has no name and is written as @.
std::string exportValue(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    const std::string lhs = (name.empty() ? "@" : quoted(name)) + "=";
    if (type == reg::kRegSz) {
        // A string with an embedded NUL or without its terminator cannot be written as text losslessly.
        const std::string text = reg::regSzFromData(data);
        // Encoding the text again and comparing it with the stored bytes shows whether anything
        // would be lost. If they differ, the value falls through to the hex form with its type
        // number, which keeps each byte.
        if (reg::regSzData(text) == data) return lhs + quoted(text);
    }
    // The number 10 becomes dword:0000000a. A REG_DWORD of another length goes to the hex form
    // below, as the short notation could not show its real size.
    if (type == reg::kRegDword && data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(littleEndian(data, 4)));
        return lhs + buf;
    }
    if (type == reg::kRegBinary) return hexEntry(lhs + "hex:", data);
    char prefix[24];
    // The longest result, with eight hexadecimal digits for the type, has 14 characters and fits
    // the buffer.
    std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
    return hexEntry(lhs + prefix, data);
}

// Writes the section of this key, its values and a blank line, then each subkey in the same way,
// so a parent comes before its children. The text is only gathered in out; after an error the
// caller drops it, and no partial file appears.
reg::RegStatus exportKey(const reg::RegKey& key, const std::string& path, RegFileText& out) {
    out.line("[" + path + "]");
    reg::RegStatus e = forEachValue(key, [&](const std::string& name, std::uint32_t type,
                                             const std::vector<std::uint8_t>& data) {
        out.line(exportValue(name, type, data));
    });
    if (e != reg::kErrorSuccess) return e;
    out.line("");
    std::vector<std::string> subkeys;
    if (e = subkeyNames(key, subkeys); e != reg::kErrorSuccess) return e;
    for (const auto& name : subkeys) {
        reg::RegKey child;
        e = reg::regOpenKey(key, name, reg::kRegRead, child);
        if (e == reg::kErrorFileNotFound) continue;  // deleted by another process meanwhile
        if (e != reg::kErrorSuccess) return e;
        if (e = exportKey(child, path + "\\" + name, out); e != reg::kErrorSuccess) return e;
    }
    return reg::kErrorSuccess;
}

// Reads the whole tree into memory first, then looks at the target file, asks if it must, and
// writes last. A key that cannot be read therefore never costs the user an existing file.
int cmdExport(RegToolIo& io, const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 2) return fail(io, "export takes a key and a file name\n" + std::string(kUsage));
    const std::filesystem::path file = o.positional[1];
    reg::RegKey key;
    if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegRead, key); e != reg::kErrorSuccess) {
        return fail(io, "cannot open key " + ref.display() + ": " + errText(e));
    }
    RegFileText text;
    text.line("Windows Registry Editor Version 5.00");
    text.line("");
    if (reg::RegStatus e = exportKey(key, ref.display(), text); e != reg::kErrorSuccess) {
        return fail(io, "cannot read key " + ref.display() + ": " + errText(e));
    }

    std::error_code ec;
    // With ec this call does not throw for a missing file; the status it returns then makes both
    // tests below false and the export goes on.
    const std::filesystem::file_status existing = std::filesystem::status(file, ec);
    // Tested before the question about overwriting, because /y cannot help with a folder.
    if (std::filesystem::is_directory(existing)) return fail(io, "cannot write " + file.string() + ": it is a folder");
    if (std::filesystem::exists(existing) && !o.overwriteFile &&
        !confirm(io, "File " + file.string() + " already exists. Overwrite it", "/y")) {
        return 1;
    }
    // The file is UTF-16LE with a byte order mark, as the registry editor writes it; it appears only
    // when complete.
    const std::u16string units = reg::utf8ToUtf16(text.text());
    std::string bytes = "\xFF\xFE";
    // Low byte first, to match the mark FF FE: the letter A becomes 41 00. A character outside the
    // basic plane is two units and so takes four bytes.
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    std::string error;
    if (!ostrel::os::writeFileAtomically(file.string(), bytes, 0666, &error))
        return fail(io, "cannot write " + file.string() + ": " + error);
    io.out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

// Parses the arguments, handles help, checks the key and the name lengths, and only then hands
// over to one command function, whose result is the exit code: 0 for success and 1 for an error or
// a declined question. Help comes before the key check because it needs no key.
int runRegTool(const std::vector<std::string>& args, RegToolIo io) {
    Options o;
    std::string error;
    if (!parseArgs(args, o, error)) return fail(io, error + "\n" + kUsage);
    if (o.command == "/?" || o.command == "-?" || o.command == "help" || o.command == "--help") {
        io.out << kUsage;
        return 0;
    }
    if (o.positional.empty()) return fail(io, o.command + ": missing key\n" + kUsage);
    KeyRef ref;
    if (!parseKey(o.positional[0], ref)) {
        return fail(io, "invalid key name " + o.positional[0] + " (it must begin with HKLM, HKCR or HKCU)");
    }
    // Names beyond the registry's limits are refused as such, not reported as missing.
    for (std::size_t start = 0; start <= ref.subKey.size() && !ref.subKey.empty();) {
        // Takes one component at a time; min turns "not found" into the end of the path. For
        // "ab\c" the parts are 0 to 2 and 3 to 4, then start becomes 5 and the loop ends. The
        // length is counted with wideCharCount, since size() would give UTF-8 bytes and refuse
        // non-ASCII names too early.
        const std::size_t end = std::min(ref.subKey.find('\\', start), ref.subKey.size());
        if (ostrel::os::wideCharCount(std::string_view(ref.subKey).substr(start, end - start)) > reg::kRegMaxKeyNameLength)
            return fail(io, "invalid key name " + ref.display() + ": a key name is longer than " +
                                std::to_string(reg::kRegMaxKeyNameLength) + " characters");
        start = end + 1;
    }
    if (o.valueName && ostrel::os::wideCharCount(*o.valueName) > reg::kRegMaxValueNameLength)
        return fail(io, "invalid value name: it is longer than " + std::to_string(reg::kRegMaxValueNameLength) +
                            " characters");
    // An exception from a command, such as one from the filesystem or from memory allocation,
    // becomes an ordinary error message with exit code 1 instead of ending the program abruptly.
    try {
        if (o.command == "query") return cmdQuery(io, o, ref);
        if (o.command == "add") return cmdAdd(io, o, ref);
        if (o.command == "delete") return cmdDelete(io, o, ref);
        if (o.command == "export") return cmdExport(io, o, ref);
    } catch (const std::exception& ex) {
        return fail(io, o.command + " " + ref.display() + ": " + ex.what());
    }
    // Reached when no command matched. The key has been checked by then, so an unknown command
    // without a key is reported as a missing key instead.
    return fail(io, "unknown command " + o.command + "\n" + kUsage);
}

}  // namespace ostrel::regtool
