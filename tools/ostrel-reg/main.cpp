// ostrel-reg: query, add, delete and export registry keys from the command line, with the commands,
// switches and output layout of the Windows reg tool, so that administrators and tests can inspect and
// seed the registry of this machine.
//
//   ostrel-reg query  KEY [/v NAME | /ve] [/s]
//   ostrel-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   ostrel-reg delete KEY [/v NAME | /ve] [/f]
//   ostrel-reg export KEY FILE [/y]
//
// Exit code 0 on success, 1 on any error (the message names the key or value and the error code).
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/terminal.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reg = ostrel::platform;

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

struct KeyRef {
    reg::RegRoot root = reg::RegRoot::LocalMachine;
    std::string subKey;  // without trailing separator

    std::string display() const {
        std::string s(reg::regRootName(root, true));
        if (!subKey.empty()) s += "\\" + subKey;
        return s;
    }
};

int fail(const std::string& message) {
    std::cerr << "ERROR: " << message << "\n";
    return 1;
}

std::string errText(reg::RegStatus e) {
    return std::string(reg::regStatusText(e)) + " (err " + std::to_string(e) + ")";
}

std::string valueLabel(const std::string& name) { return name.empty() ? "(Default)" : "\"" + name + "\""; }

bool isSwitch(std::string_view arg, std::string_view name) {
    if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = arg[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

bool parseArgs(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = "missing command";
        return false;
    }
    o.command = argv[1];
    for (char& c : o.command) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto needArg = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                error = std::string("switch ") + std::string(a) + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        if (isSwitch(a, "v")) {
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
            error = "unknown switch " + std::string(a);
            return false;
        } else {
            o.positional.emplace_back(a);
        }
    }
    return true;
}

bool parseKey(const std::string& text, KeyRef& key) {
    std::string sub;
    if (!reg::parseRegistryPath(text, key.root, sub)) return false;
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    key.subKey = sub;
    return true;
}

// --- Showing values -----------------------------------------------------------------------------

std::string hexBytes(const std::vector<std::uint8_t>& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::uint64_t littleEndian(const std::vector<std::uint8_t>& data, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes && i < data.size(); ++i) v |= std::uint64_t{data[i]} << (8 * i);
    return v;
}

std::string showData(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    char buf[32];
    switch (type) {
        case reg::kRegSz:
        case reg::kRegExpandSz:
            return reg::regSzFromData(data);
        case reg::kRegMultiSz: {
            std::string s;
            const auto items = reg::regMultiSzFromData(data);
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

void printValue(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << reg::regTypeName(type) << "    "
              << showData(type, data) << "\n";
}

// Calls fn(name, type, data) for every value of the key in enumeration order.
template <typename Fn>
reg::RegStatus forEachValue(const reg::RegKey& key, Fn&& fn) {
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
reg::RegStatus queryKey(const reg::RegKey& key, const std::string& path, bool recursive) {
    std::cout << path << "\n";
    if (reg::RegStatus e = forEachValue(key, printValue); e != reg::kErrorSuccess) return e;
    std::cout << "\n";
    std::vector<std::string> subkeys;
    if (reg::RegStatus e = subkeyNames(key, subkeys); e != reg::kErrorSuccess) return e;
    for (const auto& name : subkeys) {
        const std::string childPath = path + "\\" + name;
        if (!recursive) {
            std::cout << childPath << "\n";
            continue;
        }
        reg::RegKey child;
        if (reg::RegStatus e = reg::regOpenKey(key, name, reg::kRegRead, child); e != reg::kErrorSuccess) {
            // Deleted by another process meanwhile: skip it, as a listing of a live tree would.
            if (e == reg::kErrorFileNotFound) continue;
            return e;
        }
        if (reg::RegStatus e = queryKey(child, childPath, true); e != reg::kErrorSuccess) return e;
    }
    return reg::kErrorSuccess;
}

// The value's name as it was first spelled (names match regardless of case).
std::string storedValueName(const reg::RegKey& key, const std::string& name) {
    std::string stored;
    for (std::uint32_t i = 0; reg::regEnumValue(key, i, stored, nullptr, nullptr, nullptr) == reg::kErrorSuccess; ++i) {
        if (reg::regNamesEqual(stored, name)) return stored;
    }
    return name;
}

int cmdQuery(const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 1) return fail("query takes one key\n" + std::string(kUsage));
    reg::RegKey key;
    if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegRead, key); e != reg::kErrorSuccess) {
        return fail("cannot open key " + ref.display() + ": " + errText(e));
    }
    std::cout << "\n";
    if (o.valueName) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        const reg::RegStatus e = reg::regGetValue(key, *o.valueName, type, data);
        if (e == reg::kErrorFileNotFound && o.valueName->empty()) {
            std::cout << ref.display() << "\n    (Default)    REG_SZ    (value not set)\n\n";
            return 0;
        }
        if (e != reg::kErrorSuccess) {
            return fail("cannot read value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
        std::cout << ref.display() << "\n";
        printValue(storedValueName(key, *o.valueName), type, data);
        std::cout << "\n";
        return 0;
    }
    if (reg::RegStatus e = queryKey(key, ref.display(), o.recursive); e != reg::kErrorSuccess) {
        return fail("cannot read key " + ref.display() + ": " + errText(e));
    }
    return 0;
}

// --- Adding -------------------------------------------------------------------------------------

bool parseNumber(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    std::size_t i = 0;
    int base = 10;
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
        if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}

bool parseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint64_t b = 0;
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
            while (start <= text.size()) {
                std::size_t sep = text.find("\\0", start);
                if (sep == std::string::npos) sep = text.size();
                items.push_back(text.substr(start, sep - start));
                start = sep + 2;
            }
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
bool confirm(const std::string& question) {
    if (!ostrel::platform::isTerminal(ostrel::platform::StandardStream::Input)) {
        std::cerr << "ERROR: " << question << " needs confirmation; standard input is not a terminal, "
                  << "use /f to proceed without asking\n";
        return false;
    }
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    const bool yes = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    if (!yes) std::cerr << "ERROR: the operation was cancelled\n";
    return yes;
}

int cmdAdd(const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 1) return fail("add takes one key\n" + std::string(kUsage));
    if (!o.valueName && (o.type || o.data)) return fail("/t and /d need /v NAME or /ve");
    if (ref.subKey.empty() && !o.valueName) return fail("cannot create the root key " + ref.display());
    std::uint32_t type = reg::kRegSz;
    if (o.type && !reg::regTypeFromName(*o.type, type)) return fail("unknown type " + *o.type + "\n" + kUsage);
    std::vector<std::uint8_t> data;
    if (o.valueName) {
        std::string error;
        if (!encodeData(type, o.data.value_or(""), data, error)) return fail(error);
    }

    reg::RegKey key;
    if (reg::RegStatus e = reg::regCreateKey(ref.root, ref.subKey, reg::kRegReadWrite, key);
        e != reg::kErrorSuccess) {
        return fail("cannot create or open key " + ref.display() + " for writing: " + errText(e));
    }
    if (o.valueName) {
        std::uint32_t size = 0;
        const bool exists = reg::regQueryValue(key, *o.valueName, nullptr, nullptr, &size) == reg::kErrorSuccess;
        if (exists && !o.force &&
            !confirm("Value " + valueLabel(*o.valueName) + " exists in " + ref.display() + ", overwrite")) {
            return 1;
        }
        if (reg::RegStatus e = reg::regSetValue(key, *o.valueName, type, data); e != reg::kErrorSuccess) {
            return fail("cannot set value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
}

// --- Deleting -----------------------------------------------------------------------------------

int cmdDelete(const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 1) return fail("delete takes one key\n" + std::string(kUsage));
    if (o.valueName) {
        reg::RegKey key;
        if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegReadWrite, key);
            e != reg::kErrorSuccess) {
            return fail("cannot open key " + ref.display() + " for writing: " + errText(e));
        }
        std::uint32_t size = 0;
        if (reg::RegStatus e = reg::regQueryValue(key, *o.valueName, nullptr, nullptr, &size); e != reg::kErrorSuccess) {
            return fail("cannot delete value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
        if (!o.force && !confirm("Delete the registry value " + valueLabel(*o.valueName) + " of " + ref.display()))
            return 1;
        if (reg::RegStatus e = reg::regDeleteValue(key, *o.valueName); e != reg::kErrorSuccess) {
            return fail("cannot delete value " + valueLabel(*o.valueName) + " of " + ref.display() + ": " + errText(e));
        }
    } else {
        if (ref.subKey.empty()) return fail("cannot delete the root key " + ref.display());
        reg::RegKey key;
        if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegRead, key); e != reg::kErrorSuccess) {
            return fail("cannot delete key " + ref.display() + ": " + errText(e));
        }
        key.close();
        if (!o.force && !confirm("Permanently delete the registry key " + ref.display())) return 1;
        if (reg::RegStatus e = reg::regDeleteTree(ref.root, ref.subKey); e != reg::kErrorSuccess) {
            return fail("cannot delete key " + ref.display() + ": " + errText(e));
        }
    }
    std::cout << "The operation completed successfully.\n";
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
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// name=hex(t):xx,xx,... wrapped at about 80 columns with a trailing backslash, as the registry editor does.
std::string hexEntry(const std::string& prefix, const std::vector<std::uint8_t>& data) {
    static const char* digits = "0123456789abcdef";
    std::string out = prefix;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
        if (i + 1 < data.size()) {
            out.push_back(',');
            if (out.size() - lineStart > 76) {
                out += "\\\r\n  ";
                lineStart = out.size() - 2;
            }
        }
    }
    return out;
}

std::string exportValue(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    const std::string lhs = (name.empty() ? "@" : quoted(name)) + "=";
    if (type == reg::kRegSz) {
        // A string with an embedded NUL or without its terminator cannot be written as text losslessly.
        const std::string text = reg::regSzFromData(data);
        if (reg::regSzData(text) == data) return lhs + quoted(text);
    }
    if (type == reg::kRegDword && data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(littleEndian(data, 4)));
        return lhs + buf;
    }
    if (type == reg::kRegBinary) return hexEntry(lhs + "hex:", data);
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
    return hexEntry(lhs + prefix, data);
}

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

int cmdExport(const Options& o, const KeyRef& ref) {
    if (o.positional.size() != 2) return fail("export takes a key and a file name\n" + std::string(kUsage));
    const std::filesystem::path file = o.positional[1];
    reg::RegKey key;
    if (reg::RegStatus e = reg::regOpenKey(ref.root, ref.subKey, reg::kRegRead, key); e != reg::kErrorSuccess) {
        return fail("cannot open key " + ref.display() + ": " + errText(e));
    }
    RegFileText text;
    text.line("Windows Registry Editor Version 5.00");
    text.line("");
    if (reg::RegStatus e = exportKey(key, ref.display(), text); e != reg::kErrorSuccess) {
        return fail("cannot read key " + ref.display() + ": " + errText(e));
    }

    std::error_code ec;
    if (std::filesystem::exists(file, ec) && !o.overwriteFile &&
        !confirm("File " + file.string() + " already exists. Overwrite it")) {
        return 1;
    }
    // The file is UTF-16LE with a byte order mark, as the registry editor writes it; it is written
    // beside the target and renamed over it, so a failure never leaves a half-written file.
    const std::u16string units = reg::utf8ToUtf16(text.text());
    std::string bytes = "\xFF\xFE";
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    std::filesystem::path tmp = file;
    tmp += ".tmp-" + std::to_string(ostrel::platform::currentProcessId());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        f.close();
        if (!f) {
            std::filesystem::remove(tmp, ec);
            return fail("cannot write " + file.string());
        }
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return fail("cannot write " + file.string() + ": " + ec.message());
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parseArgs(argc, argv, o, error)) return fail(error + "\n" + kUsage);
    if (o.command == "/?" || o.command == "-?" || o.command == "help" || o.command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (o.positional.empty()) return fail(o.command + ": missing key\n" + kUsage);
    KeyRef ref;
    if (!parseKey(o.positional[0], ref)) {
        return fail("invalid key name " + o.positional[0] + " (it must begin with HKLM, HKCR or HKCU)");
    }
    try {
        if (o.command == "query") return cmdQuery(o, ref);
        if (o.command == "add") return cmdAdd(o, ref);
        if (o.command == "delete") return cmdDelete(o, ref);
        if (o.command == "export") return cmdExport(o, ref);
    } catch (const std::exception& ex) {
        return fail(o.command + " " + ref.display() + ": " + ex.what());
    }
    return fail("unknown command " + o.command + "\n" + kUsage);
}
