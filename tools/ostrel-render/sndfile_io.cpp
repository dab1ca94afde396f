#include "tools/ostrel-render/sndfile_io.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace ostrel::render::sndfile {

namespace {

// Common formats get fixed names here; for others libsndfile's own table is asked, where
// sf_command returns 0 on success. A format it cannot name still yields a usable word.
std::string subtypeName(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: return "8-bit PCM";
        case SF_FORMAT_PCM_U8: return "8-bit unsigned PCM";
        case SF_FORMAT_PCM_16: return "16-bit PCM";
        case SF_FORMAT_PCM_24: return "24-bit PCM";
        case SF_FORMAT_PCM_32: return "32-bit PCM";
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        default: {
            SF_FORMAT_INFO info{};
            info.format = format & SF_FORMAT_SUBMASK;
            if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
            return "encoded";
        }
    }
}

// Cuts the bracketed part off libsndfile's name, so "WAV (Microsoft)" becomes "WAV".
std::string majorName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
        std::string name = info.name;
        const std::size_t paren = name.find(" (");
        return paren == std::string::npos ? name : name.substr(0, paren);
    }
    return "audio";
}

// Shared by both directions. Any whence other than SEEK_CUR and SEEK_END counts from the start. A
// target before byte 0 returns -1 and leaves position as it was; a target past the end is
// accepted, so length 100 with SEEK_END and offset 20 gives 120.
sf_count_t seekTo(sf_count_t& position, sf_count_t length, sf_count_t offset, int whence) {
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = position;
    else if (whence == SEEK_END) base = length;
    if (base + offset < 0) return -1;
    position = base + offset;
    return position;
}

// ---- reading: each reader has its own position in the shared input ----

// The decoder asks for a few kilobytes at a time; reading ahead in larger pieces takes one system
// call per piece instead of one per request.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

struct ReadSource {
    std::shared_ptr<InputFile> file;
    sf_count_t position = 0;
    std::vector<unsigned char> ahead;  // the file's bytes from aheadStart on
    sf_count_t aheadStart = 0;
};

// Serves a request from the buffer as far as it reaches, then refills or reads directly. With
// bytes 0 to 262143 buffered, 4096 bytes wanted at position 260000 take 2144 from the buffer, then
// a new piece is read at 262144 and supplies the other 1952. The result is below count when the
// input yields no more.
sf_count_t readThrough(ReadSource& s, unsigned char* out, sf_count_t count) {
    sf_count_t done = 0;
    while (done < count) {
        const sf_count_t aheadEnd = s.aheadStart + static_cast<sf_count_t>(s.ahead.size());
        if (s.position >= s.aheadStart && s.position < aheadEnd) {
            const sf_count_t n = std::min(count - done, aheadEnd - s.position);
            std::memcpy(out + done, s.ahead.data() + (s.position - s.aheadStart), static_cast<std::size_t>(n));
            done += n;
            s.position += n;
            continue;
        }
        // The buffer is left untouched here, and it stays valid because it is still described by
        // its own aheadStart.
        if (count - done >= static_cast<sf_count_t>(kReadAheadBytes)) {  // large requests go straight through
            const std::int64_t n = s.file->readAt(static_cast<std::uint64_t>(s.position), out + done,
                                                  static_cast<std::size_t>(count - done));
            if (n > 0) {
                done += n;
                s.position += n;
            }
            break;
        }
        s.ahead.resize(kReadAheadBytes);
        const std::int64_t n = s.file->readAt(static_cast<std::uint64_t>(s.position), s.ahead.data(), kReadAheadBytes);
        // Shrinking to what really arrived keeps aheadEnd from covering bytes that were never
        // read.
        s.ahead.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        s.aheadStart = s.position;
        // Without this exit an empty piece at the end of the input would be requested again
        // forever.
        if (n <= 0) break;
    }
    return done;
}

SF_VIRTUAL_IO readIo() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) { return static_cast<sf_count_t>(static_cast<ReadSource*>(user)->file->size()); };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        auto* s = static_cast<ReadSource*>(user);
        return seekTo(s->position, static_cast<sf_count_t>(s->file->size()), offset, whence);
    };
    io.read = [](void* ptr, sf_count_t count, void* user) -> sf_count_t {
        return readThrough(*static_cast<ReadSource*>(user), static_cast<unsigned char*>(ptr), count);
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* user) { return static_cast<ReadSource*>(user)->position; };
    return io;
}

class Reader final : public AudioReader {
public:
    explicit Reader(std::shared_ptr<InputFile> file) { source_.file = std::move(file); }
    ~Reader() override {
        if (sndfile_) sf_close(sndfile_);
    }
    bool open(std::string& error) {
        // The table may be a local because libsndfile copies it; source_ is passed by address and
        // has to outlive the handle.
        SF_VIRTUAL_IO io = readIo();
        SF_INFO info{};
        sndfile_ = sf_open_virtual(&io, SFM_READ, &info, &source_);
        if (!sndfile_) {
            // There is no handle after a failed open, so the null argument asks for the error of
            // that last attempt.
            error = std::string("unsupported or damaged audio file (") + sf_strerror(nullptr) + ")";
            return false;
        }
        format_.sampleRate = info.samplerate;
        format_.channels = info.channels;
        // A stream whose length libsndfile cannot tell is reported as -1 frames.
        format_.frames = (info.frames >= 0 && info.frames != SF_COUNT_MAX) ? info.frames : -1;
        format_.description = majorName(info.format) + ", " + subtypeName(info.format);
        return true;
    }
    // Counts are in frames, so out needs room for count times channels floats. A short result is
    // normal at the end of the audio, which is why it becomes -1 only when libsndfile also holds
    // an error.
    std::int64_t read(float* out, std::int64_t count) override {
        const sf_count_t n = sf_readf_float(sndfile_, out, count);
        if (n < 0 || (n < count && sf_error(sndfile_) != SF_ERR_NO_ERROR)) {
            error_ = std::string("read error: ") + sf_strerror(sndfile_);
            return -1;
        }
        return n;
    }

private:
    ReadSource source_;
    SNDFILE* sndfile_ = nullptr;
};

// ---- writing: every byte the encoder writes goes through the AtomicFile and is checked ----

// libsndfile keeps the peak chunk (with the time of writing) in RF64 files even when asked to leave
// it out; in a RIFF or RF64 header written at the start of the file its time becomes 0, so the same
// input and settings give the same bytes.
void clearPeakTime(unsigned char* header, std::size_t size) {
    if (size < 12 || (std::memcmp(header, "RIFF", 4) != 0 && std::memcmp(header, "RF64", 4) != 0)) return;
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t chunkBytes = static_cast<std::uint32_t>(header[at + 4]) |
                                         static_cast<std::uint32_t>(header[at + 5]) << 8 |
                                         static_cast<std::uint32_t>(header[at + 6]) << 16 |
                                         static_cast<std::uint32_t>(header[at + 7]) << 24;
        if (std::memcmp(header + at, "data", 4) == 0) return;
        if (std::memcmp(header + at, "PEAK", 4) == 0 && at + 16 <= size) std::memset(header + at + 12, 0, 4);
        at += 8 + chunkBytes + (chunkBytes & 1u);
    }
}

// Ogg streams name their logical stream by a serial number that libsndfile draws from the clock, so
// two renders of one input would differ. Every page is given a fixed serial instead (and its checksum
// again); the encoder writes Ogg pages in order and whole, so they are rewritten as they pass.
class OggSerialFixer {
public:
    static constexpr std::uint32_t kSerial = 0x4F53524Cu;

    // Appends data; every page that is complete goes into out, rewritten.
    void feed(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out) {
        held_.insert(held_.end(), data, data + size);
        std::size_t at = 0;
        while (held_.size() - at >= kHeaderBytes) {
            const unsigned char* page = held_.data() + at;
            if (std::memcmp(page, "OggS", 4) != 0) {  // not a page: left as it is
                out.insert(out.end(), held_.begin() + static_cast<std::ptrdiff_t>(at), held_.end());
                at = held_.size();
                break;
            }
            const std::size_t segments = page[26];
            if (held_.size() - at < kHeaderBytes + segments) break;
            std::size_t length = kHeaderBytes + segments;
            for (std::size_t i = 0; i < segments; ++i) length += page[kHeaderBytes + i];
            if (held_.size() - at < length) break;
            const std::size_t start = out.size();
            out.insert(out.end(), page, page + length);
            rewrite(out.data() + start, length);
            at += length;
        }
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // What is left of an unfinished page, unchanged.
    void drain(std::vector<unsigned char>& out) {
        out.insert(out.end(), held_.begin(), held_.end());
        held_.clear();
    }

private:
    static constexpr std::size_t kHeaderBytes = 27;

    void rewrite(unsigned char* page, std::size_t length) {
        for (int i = 0; i < 4; ++i) page[14 + i] = static_cast<unsigned char>(kSerial >> (8 * i));
        std::memset(page + 22, 0, 4);
        const std::uint32_t crc = checksum(page, length);
        for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<unsigned char>(crc >> (8 * i));
    }
    // The page checksum: CRC-32 with the polynomial 0x04C11DB7, most significant bit first, no
    // reflection, starting from 0.
    static std::uint32_t checksum(const unsigned char* data, std::size_t size) {
        static const std::array<std::uint32_t, 256> table = [] {
            std::array<std::uint32_t, 256> t{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t r = i << 24;
                for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
                t[i] = r;
            }
            return t;
        }();
        std::uint32_t crc = 0;
        for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFFu];
        return crc;
    }

    std::vector<unsigned char> held_;
};

// The encoder writes a few kilobytes at a time; contiguous writes are gathered into larger pieces
// (one system call each). A piece that fails to write fails the file: the next write, and at the
// latest finishing the file, reports it.
constexpr std::size_t kWriteBackBytes = 256 * 1024;

struct WriteSink {
    os::AtomicFile* file = nullptr;
    sf_count_t position = 0;
    sf_count_t length = 0;
    bool failed = false;  // sticky: once a write failed, the file is lost whatever the encoder says
    std::string error;
    std::vector<unsigned char> pending;  // bytes from pendingStart on, not yet written
    sf_count_t pendingStart = 0;
    std::optional<OggSerialFixer> ogg;  // set for Ogg output: its bytes only ever grow at the end

    // Writes what is pending; last also hands over the end of an unfinished Ogg page.
    bool flush(bool last = false) {
        if (ogg && last) ogg->drain(pending);
        if (pending.empty() || failed) return !failed;
        std::string why;
        if (!file->writeAt(static_cast<std::uint64_t>(pendingStart), pending.data(), pending.size(), &why)) {
            failed = true;
            error = why;
        }
        pendingStart += static_cast<sf_count_t>(pending.size());
        pending.clear();
        return !failed;
    }
    bool write(const void* data, sf_count_t count) {
        if (failed) return false;
        if (ogg) {
            if (position != length) {
                failed = true;
                error = "the Ogg encoder wrote out of order";
                return false;
            }
            // pendingStart follows the pages handed over; the fixer holds the bytes after them.
            ogg->feed(static_cast<const unsigned char*>(data), static_cast<std::size_t>(count), pending);
            position += count;
            length = position;
            return pending.size() < kWriteBackBytes || flush();
        }
        if (!pending.empty() && position != pendingStart + static_cast<sf_count_t>(pending.size()) && !flush())
            return false;
        if (pending.empty()) {
            pending.reserve(kWriteBackBytes);
            pendingStart = position;
        }
        const auto* bytes = static_cast<const unsigned char*>(data);
        const std::size_t start = pending.size();
        pending.insert(pending.end(), bytes, bytes + count);
        if (position == 0) clearPeakTime(pending.data() + start, static_cast<std::size_t>(count));
        if (pending.size() >= kWriteBackBytes && !flush()) return false;
        position += count;
        length = std::max(length, position);
        return true;
    }
};

SF_VIRTUAL_IO writeIo() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) { return static_cast<WriteSink*>(user)->length; };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        auto* s = static_cast<WriteSink*>(user);
        return seekTo(s->position, s->length, offset, whence);
    };
    io.read = [](void* ptr, sf_count_t count, void* user) -> sf_count_t {
        auto* s = static_cast<WriteSink*>(user);
        if (!s->flush()) return 0;  // the encoder reads back what it wrote
        const std::int64_t n =
            s->file->readAt(static_cast<std::uint64_t>(s->position), ptr, static_cast<std::size_t>(count));
        if (n <= 0) return 0;
        s->position += n;
        return n;
    };
    io.write = [](const void* ptr, sf_count_t count, void* user) -> sf_count_t {
        return static_cast<WriteSink*>(user)->write(ptr, count) ? count : 0;
    };
    io.tell = [](void* user) { return static_cast<WriteSink*>(user)->position; };
    return io;
}

class Writer final : public AudioWriter {
public:
    // Closes the handle while sink_ still exists, as sf_close may call back into it. After finish
    // the handle is null and nothing happens.
    ~Writer() override { abandon(); }

    bool open(os::AtomicFile file, SF_INFO& info, std::string description, std::string& error) {
        description_ = std::move(description);
        file_.emplace(std::move(file));
        sink_.file = &*file_;
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) sink_.ogg.emplace();  // before the header pages
        SF_VIRTUAL_IO io = writeIo();
        sndfile_ = sf_open_virtual(&io, SFM_WRITE, &info, &sink_);
        if (!sndfile_) {
            error = sink_.failed ? sink_.error : std::string("cannot create the output file (") + sf_strerror(nullptr) + ")";
            return false;
        }
        return true;
    }
    SNDFILE* handle() const { return sndfile_; }

    bool write(const float* frames, std::int64_t count) override {
        if (sf_writef_float(sndfile_, frames, count) != count || sink_.failed) {
            error_ = "write error: " + (sink_.failed ? sink_.error : std::string(sf_strerror(sndfile_)));
            return false;
        }
        return true;
    }

protected:
    bool finish() override {
        const int rc = sf_close(sndfile_);
        sndfile_ = nullptr;
        if (!sink_.flush(true)) {
            error_ = "write error while finishing the file: " + sink_.error;
            return false;
        }
        if (rc != 0) {
            error_ = std::string("write error while finishing the file: ") + sf_error_number(rc);
            return false;
        }
        return true;
    }
    void abandon() override {
        if (sndfile_) sf_close(sndfile_);
        sndfile_ = nullptr;
    }

private:
    WriteSink sink_;
    SNDFILE* sndfile_ = nullptr;
};

}  // namespace

// Returns null with error set when the input cannot be decoded. The file is shared, so several
// readers can work on it at independent positions.
std::unique_ptr<AudioReader> openReader(std::shared_ptr<InputFile> file, std::string& error) {
    auto reader = std::make_unique<Reader>(std::move(file));
    if (!reader->open(error)) return nullptr;
    return reader;
}

bool isWav(int majorFormat) { return majorFormat == SF_FORMAT_WAV || majorFormat == SF_FORMAT_RF64; }

namespace {

// The major format of an extension libsndfile names, or of one of the common other spellings; 0 for
// any other.
int knownMajorFormat(const std::string& ext) {
    if (ext == "wav" || ext == "wave") return SF_FORMAT_WAV;
    if (ext == "aif" || ext == "aifc") return SF_FORMAT_AIFF;
    if (ext == "ogg" || ext == "oga" || ext == "opus") return SF_FORMAT_OGG;
    if (ext == "mp3") return SF_FORMAT_MPEG;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || !info.extension) continue;
        if (ext == info.extension) return info.format & SF_FORMAT_TYPEMASK;
    }
    return 0;
}

}  // namespace

bool isAudioExtension(const std::string& ext) { return !ext.empty() && knownMajorFormat(ext) != 0; }

int majorFormatForExtension(const std::string& ext) {
    const int major = ext.empty() ? 0 : knownMajorFormat(ext);
    return major ? major : SF_FORMAT_WAV;  // none, or an extension libsndfile does not know
}

std::unique_ptr<AudioWriter> createWriter(os::AtomicFile file, const std::string& ext, int majorFormat,
                                          int sampleRate, int channels, std::int64_t expectedFrames,
                                          std::string& error) {
    // A WAV that may outgrow 4 GiB is written as RF64, which turns itself back into WAV (extensible)
    // when it stays smaller after all.
    constexpr std::int64_t kPlainWavLimit = 4'000'000'000;
    const bool mayOutgrowWav = expectedFrames < 0 || expectedFrames * channels * 4 >= kPlainWavLimit;
    const int fileMajor = (majorFormat == SF_FORMAT_WAV && mayOutgrowWav) ? SF_FORMAT_RF64 : majorFormat;
    const int subtypes[] = {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                            SF_FORMAT_VORBIS, SF_FORMAT_OPUS, SF_FORMAT_MPEG_LAYER_III};
    SF_INFO info{};
    bool supported = false;
    for (const int subtype : subtypes) {
        info = SF_INFO{};
        info.samplerate = sampleRate;
        info.channels = channels;
        info.format = fileMajor | subtype;
        if (ext == "opus" && subtype != SF_FORMAT_OPUS) continue;
        if (sf_format_check(&info)) {
            supported = true;
            break;
        }
    }
    if (!supported) {
        error = "the " + majorName(majorFormat) + " format cannot hold " + std::to_string(channels) + " channels at " +
                std::to_string(sampleRate) + " Hz";
        return nullptr;
    }
    auto writer = std::make_unique<Writer>();
    if (!writer->open(std::move(file), info, majorName(majorFormat) + ", " + subtypeName(info.format), error))
        return nullptr;
    if (fileMajor == SF_FORMAT_RF64) sf_command(writer->handle(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // The peak chunk carries the time of writing, which would make every render's bytes differ; the
    // same input and settings give the same file.
    sf_command(writer->handle(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Integer formats clip instead of wrapping around on samples beyond full scale.
    sf_command(writer->handle(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return writer;
}

}  // namespace ostrel::render::sndfile
