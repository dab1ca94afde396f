#include "configurator/fx_backup.h"

#include <cstring>

#include "system/registry/registry.h"

namespace ostrel::configurator {

namespace {

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool getU32(FxBackupSource& in, std::uint32_t& v) {
    unsigned char b[4];
    if (in.remaining() < 4 || !in.read(b, 4)) return false;
    v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
        static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
}

class StringSource final : public FxBackupSource {
public:
    explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t remaining() const override { return bytes_.size() - pos_; }
    bool read(void* data, std::size_t size) override {
        // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + size could
        // overflow. A refused read leaves the position where it was.
        if (size > bytes_.size() - pos_) return false;
        std::memcpy(data, bytes_.data() + pos_, size);
        pos_ += size;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encodeFxBackup(const std::vector<FxBackupEntry>& entries) {
    std::string out;
    putU32(out, kFxBackupMagic);
    putU32(out, static_cast<std::uint32_t>(entries.size()));
    for (const FxBackupEntry& e : entries) {
        const std::u16string name = system::utf8ToUtf16(e.name);
        putU32(out, static_cast<std::uint32_t>(name.size()));
        for (char16_t unit : name) {
            out.push_back(static_cast<char>(unit & 0xFF));
            out.push_back(static_cast<char>(unit >> 8));
        }
        putU32(out, e.type);
        putU32(out, static_cast<std::uint32_t>(e.data.size()));
        out.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());
    }
    return out;
}

std::string fxBackupLimitExceeded(const std::vector<FxBackupEntry>& entries) {
    if (entries.size() > kFxBackupMaxEntries) {
        return "they hold " + std::to_string(entries.size()) + " values; a backup holds at most " +
               std::to_string(kFxBackupMaxEntries);
    }
    for (const FxBackupEntry& e : entries) {
        // Names are shown cut short: one may be thousands of characters long.
        const std::string shown = e.name.size() > 64 ? e.name.substr(0, 64) + "..." : e.name;
        const std::size_t units = system::utf8ToUtf16(e.name).size();
        if (units > kFxBackupMaxNameUnits) {
            return "the value \"" + shown + "\" has a name of " + std::to_string(units) +
                   " UTF-16 units; a backup holds names of at most " + std::to_string(kFxBackupMaxNameUnits);
        }
        if (e.data.size() > kFxBackupMaxDataBytes) {
            return "the value \"" + shown + "\" holds " + std::to_string(e.data.size()) +
                   " bytes; a backup holds at most " + std::to_string(kFxBackupMaxDataBytes) + " bytes per value";
        }
    }
    return {};
}

bool decodeFxBackup(FxBackupSource& in, std::vector<FxBackupEntry>& entries) {
    entries.clear();
    std::uint32_t magic = 0, count = 0;
    if (!getU32(in, magic) || !getU32(in, count) || magic != kFxBackupMagic || count > kFxBackupMaxEntries) {
        return false;
    }
    std::vector<FxBackupEntry> read;
    for (std::uint32_t i = 0; i < count; ++i) {
        FxBackupEntry e;
        std::uint32_t units = 0, size = 0;
        if (!getU32(in, units) || units > kFxBackupMaxNameUnits || in.remaining() < 2ull * units) return false;
        std::string raw(2ull * units, '\0');
        if (!in.read(raw.data(), raw.size())) return false;
        std::u16string name(units, u'\0');
        for (std::uint32_t u = 0; u < units; ++u) {
            name[u] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * u]) |
                                            static_cast<unsigned char>(raw[2 * u + 1]) << 8);
        }
        e.name = system::utf16ToUtf8(name);
        if (!getU32(in, e.type) || !getU32(in, size) || size > kFxBackupMaxDataBytes || in.remaining() < size) {
            return false;
        }
        e.data.resize(size);
        if (size > 0 && !in.read(e.data.data(), size)) return false;
        read.push_back(std::move(e));
    }
    entries = std::move(read);
    return true;
}

bool decodeFxBackup(std::string_view bytes, std::vector<FxBackupEntry>& entries) {
    StringSource source(bytes);
    return decodeFxBackup(source, entries);
}

}  // namespace ostrel::configurator
