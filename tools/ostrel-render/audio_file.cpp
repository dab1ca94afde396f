#include "tools/ostrel-render/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

namespace ostrel::render {

namespace fs = std::filesystem;

// libsndfile refuses files with more channels than this; wider WAV files use the codec below.
constexpr int kSndfileMaxChannels = 1024;

std::string temporaryPathFor(const std::string& path) {
    std::random_device rd;
    static const char* kHex = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = ".partial-";
        for (int i = 0; i < 8; ++i) suffix.push_back(kHex[rd() & 15u]);
        std::string candidate = path + suffix;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    return path + ".partial";
}

namespace {

std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Why a path cannot be read, or empty when it is a readable regular file.
std::string checkReadable(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return "file not found";
    if (fs::is_directory(st)) return "is a directory, not a file";
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return "cannot open the file for reading (permission denied?)";
    return {};
}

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

// ---- little-endian helpers for the WAV codec ----

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The tail of the GUID shared by the PCM and IEEE float sub formats of WAVE_FORMAT_EXTENSIBLE.
constexpr std::array<std::uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// ---- libsndfile reader ----

class SndfileReader final : public AudioReader {
public:
    SndfileReader(SNDFILE* file, const SF_INFO& info) : file_(file) {
        format_.sampleRate = info.samplerate;
        format_.channels = info.channels;
        format_.frames = (info.frames >= 0 && info.frames != SF_COUNT_MAX) ? info.frames : -1;
        format_.description = majorName(info.format) + ", " + subtypeName(info.format);
    }
    ~SndfileReader() override { sf_close(file_); }
    std::int64_t read(float* out, std::int64_t count) override {
        const sf_count_t n = sf_readf_float(file_, out, count);
        if (n < 0 || (n < count && sf_error(file_) != SF_ERR_NO_ERROR)) {
            error_ = std::string("read error: ") + sf_strerror(file_);
            return -1;
        }
        return n;
    }

private:
    SNDFILE* file_;
};

// ---- WAV codec for more channels than libsndfile takes ----

enum class WavEncoding { PcmU8, Pcm16, Pcm24, Pcm32, Float32, Float64 };

struct WavLayout {
    int channels = 0;
    int sampleRate = 0;
    WavEncoding encoding = WavEncoding::Float32;
    int bytesPerSample = 4;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;
};

// Reads the header of a RIFF or RF64 WAVE file. Returns false with an empty error when the file is
// no WAV file at all, false with a message when it is one that cannot be used.
bool readWavLayout(std::ifstream& in, std::uint64_t fileSize, WavLayout& layout, std::string& error) {
    std::uint8_t head[12];
    if (!in.read(reinterpret_cast<char*>(head), 12)) return false;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    if ((std::memcmp(head, "RIFF", 4) != 0 && !rf64) || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
    std::uint64_t ds64Data = 0;
    bool haveFmt = false;
    std::uint64_t pos = 12;
    while (pos + 8 <= fileSize) {
        std::uint8_t chunk[8];
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) break;
        std::uint64_t size = le32(chunk + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
            std::uint8_t ds[16];
            if (!in.read(reinterpret_cast<char*>(ds), 16)) break;
            ds64Data = le64(ds + 8);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            std::uint8_t fmt[40] = {};
            if (!in.read(reinterpret_cast<char*>(fmt), static_cast<std::streamsize>(std::min<std::uint64_t>(size, 40)))) break;
            std::uint16_t tag = le16(fmt);
            layout.channels = le16(fmt + 2);
            layout.sampleRate = static_cast<int>(std::min<std::uint32_t>(le32(fmt + 4), 0x7FFFFFFF));
            const int bits = le16(fmt + 14);
            if (tag == kTagExtensible && size >= 40 && std::equal(kGuidTail.begin(), kGuidTail.end(), fmt + 26))
                tag = le16(fmt + 24);
            if (tag == kTagPcm && bits == 8) layout.encoding = WavEncoding::PcmU8;
            else if (tag == kTagPcm && bits == 16) layout.encoding = WavEncoding::Pcm16;
            else if (tag == kTagPcm && bits == 24) layout.encoding = WavEncoding::Pcm24;
            else if (tag == kTagPcm && bits == 32) layout.encoding = WavEncoding::Pcm32;
            else if (tag == kTagFloat && bits == 32) layout.encoding = WavEncoding::Float32;
            else if (tag == kTagFloat && bits == 64) layout.encoding = WavEncoding::Float64;
            else {
                error = "unsupported WAV sample format (format tag " + std::to_string(tag) + ", " +
                        std::to_string(bits) + " bits)";
                return false;
            }
            layout.bytesPerSample = bits / 8;
            haveFmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFmt) {
                error = "damaged WAV file: sample data before the format chunk";
                return false;
            }
            if (rf64 && size == 0xFFFFFFFFu) size = ds64Data;
            layout.dataOffset = body;
            layout.dataBytes = std::min(size, fileSize - body);  // a streamed or cut file: what is there
            return true;
        }
        pos = body + size + (size & 1);
    }
    error = haveFmt ? "damaged WAV file: no sample data" : "damaged WAV file: no format chunk";
    return false;
}

class WideWavReader final : public AudioReader {
public:
    WideWavReader(std::ifstream in, const WavLayout& layout) : in_(std::move(in)), layout_(layout) {
        blockBytes_ = static_cast<std::uint64_t>(layout.channels) * static_cast<std::uint64_t>(layout.bytesPerSample);
        remaining_ = layout.dataBytes / blockBytes_;
        format_.sampleRate = layout.sampleRate;
        format_.channels = layout.channels;
        format_.frames = static_cast<std::int64_t>(remaining_);
        static const char* kNames[] = {"8-bit unsigned PCM", "16-bit PCM", "24-bit PCM",
                                       "32-bit PCM",         "32-bit float", "64-bit float"};
        format_.description = std::string("WAV, ") + kNames[static_cast<int>(layout.encoding)];
        in_.seekg(static_cast<std::streamoff>(layout.dataOffset));
    }

    std::int64_t read(float* out, std::int64_t count) override {
        const std::uint64_t frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), remaining_);
        if (frames == 0) return 0;
        const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(layout_.channels);
        raw_.resize(samples * static_cast<std::size_t>(layout_.bytesPerSample));
        if (!in_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(raw_.size()))) {
            error_ = "read error: the file ends early or cannot be read";
            return -1;
        }
        const std::uint8_t* p = raw_.data();
        for (std::size_t i = 0; i < samples; ++i) {
            switch (layout_.encoding) {
                case WavEncoding::PcmU8: out[i] = (static_cast<float>(p[0]) - 128.0f) / 128.0f; p += 1; break;
                case WavEncoding::Pcm16:
                    out[i] = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
                    p += 2;
                    break;
                case WavEncoding::Pcm24: {
                    const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
                    out[i] = static_cast<float>(v) / 8388608.0f;
                    p += 3;
                    break;
                }
                case WavEncoding::Pcm32:
                    out[i] = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
                    p += 4;
                    break;
                case WavEncoding::Float32: out[i] = std::bit_cast<float>(le32(p)); p += 4; break;
                case WavEncoding::Float64: out[i] = static_cast<float>(std::bit_cast<double>(le64(p))); p += 8; break;
            }
        }
        remaining_ -= frames;
        return static_cast<std::int64_t>(frames);
    }

private:
    std::ifstream in_;
    WavLayout layout_;
    std::uint64_t blockBytes_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<std::uint8_t> raw_;
};

// Header: RIFF, a JUNK chunk that becomes ds64 when the file outgrows 4 GiB, fmt (extensible, IEEE
// float), fact, data.
constexpr std::size_t kWavHeaderBytes = 116;

class WideWavWriter final : public AudioWriter {
public:
    ~WideWavWriter() override { discard(); }
    bool start(int sampleRate, int channels, std::string& error) {
        channels_ = channels;
        out_.open(tempPath_, std::ios::binary | std::ios::trunc);
        if (!out_) {
            error = "cannot create the output file (missing folder or no permission?)";
            return false;
        }
        std::uint8_t h[kWavHeaderBytes] = {};
        std::memcpy(h, "RIFF", 4);
        std::memcpy(h + 8, "WAVE", 4);
        std::memcpy(h + 12, "JUNK", 4);
        put32(h + 16, 28);
        std::memcpy(h + 48, "fmt ", 4);
        put32(h + 52, 40);
        const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels) * 4u;
        put16(h + 56, kTagExtensible);
        put16(h + 58, static_cast<std::uint16_t>(channels));
        put32(h + 60, static_cast<std::uint32_t>(sampleRate));
        const std::uint64_t byteRate = static_cast<std::uint64_t>(sampleRate) * blockAlign;
        put32(h + 64, static_cast<std::uint32_t>(std::min<std::uint64_t>(byteRate, 0xFFFFFFFFu)));
        put16(h + 68, static_cast<std::uint16_t>(blockAlign));
        put16(h + 70, 32);
        put16(h + 72, 22);
        put16(h + 74, 32);
        put32(h + 76, 0);  // no speaker positions for this many channels
        put16(h + 80, kTagFloat);
        put16(h + 82, 0);
        std::copy(kGuidTail.begin(), kGuidTail.end(), h + 84);
        std::memcpy(h + 96, "fact", 4);
        put32(h + 100, 4);
        std::memcpy(h + 108, "data", 4);
        out_.write(reinterpret_cast<const char*>(h), sizeof h);
        return static_cast<bool>(out_);
    }

    bool write(const float* frames, std::int64_t count) override {
        const std::size_t samples = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels_);
        if constexpr (std::endian::native == std::endian::little) {
            out_.write(reinterpret_cast<const char*>(frames), static_cast<std::streamsize>(samples * 4));
        } else {
            bytes_.resize(samples * 4);
            for (std::size_t i = 0; i < samples; ++i) put32(bytes_.data() + 4 * i, std::bit_cast<std::uint32_t>(frames[i]));
            out_.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
        }
        if (!out_) {
            error_ = "write error (disk full?)";
            return false;
        }
        frames_ += static_cast<std::uint64_t>(count);
        return true;
    }

protected:
    bool close() override {
        if (!out_.is_open()) return true;
        const std::uint64_t dataBytes = frames_ * static_cast<std::uint64_t>(channels_) * 4u;
        const std::uint64_t riffBytes = kWavHeaderBytes - 8 + dataBytes;
        // Patch the sizes in place; beyond 4 GiB the file becomes RF64 and the JUNK chunk its ds64.
        if (riffBytes <= 0xFFFFFFFFu) {
            patch(4, "RIFF", static_cast<std::uint32_t>(riffBytes));
            patch32(100 + 4, static_cast<std::uint32_t>(frames_));
            patch32(108 + 4, static_cast<std::uint32_t>(dataBytes));
        } else {
            patch(4, "RF64", 0xFFFFFFFFu);
            std::uint8_t ds[36];
            std::memcpy(ds, "ds64", 4);
            put32(ds + 4, 28);
            put64(ds + 8, riffBytes);
            put64(ds + 16, dataBytes);
            put64(ds + 24, frames_);
            put32(ds + 32, 0);
            out_.seekp(12);
            out_.write(reinterpret_cast<const char*>(ds), sizeof ds);
            patch32(100 + 4, 0xFFFFFFFFu);
            patch32(108 + 4, 0xFFFFFFFFu);
        }
        out_.flush();
        const bool ok = static_cast<bool>(out_);
        out_.close();
        if (!ok) error_ = "write error while finishing the file (disk full?)";
        return ok;
    }

private:
    void patch(std::size_t sizeOffset, const char* riffId, std::uint32_t size) {
        out_.seekp(0);
        out_.write(riffId, 4);
        patch32(sizeOffset, size);
    }
    void patch32(std::size_t offset, std::uint32_t v) {
        std::uint8_t b[4];
        put32(b, v);
        out_.seekp(static_cast<std::streamoff>(offset));
        out_.write(reinterpret_cast<const char*>(b), 4);
    }

    std::ofstream out_;
    int channels_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// ---- libsndfile writer ----

class SndfileWriter final : public AudioWriter {
public:
    explicit SndfileWriter(SNDFILE* file) : file_(file) {}
    ~SndfileWriter() override { discard(); }
    bool write(const float* frames, std::int64_t count) override {
        if (sf_writef_float(file_, frames, count) != count) {
            error_ = std::string("write error: ") + sf_strerror(file_);
            return false;
        }
        return true;
    }

protected:
    bool close() override {
        if (!file_) return true;
        const int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) error_ = std::string("write error while finishing the file: ") + sf_error_number(rc);
        return rc == 0;
    }

private:
    SNDFILE* file_;
};

// The major format that an output extension names; 0 for none (then WAV is used).
int majorFormatForExtension(const std::string& ext) {
    if (ext.empty() || ext == "wav" || ext == "wave") return SF_FORMAT_WAV;
    if (ext == "aif" || ext == "aifc") return SF_FORMAT_AIFF;
    if (ext == "ogg" || ext == "opus") return SF_FORMAT_OGG;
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

std::unique_ptr<AudioReader> openAudioReader(const std::string& path, std::string& error) {
    error = checkReadable(path);
    if (!error.empty()) return nullptr;

    // WAV files wider than libsndfile's limit go to the own codec.
    {
        std::ifstream in(path, std::ios::binary);
        std::error_code ec;
        const std::uint64_t size = fs::file_size(path, ec);
        WavLayout layout;
        std::string wavError;
        if (!ec && readWavLayout(in, size, layout, wavError)) {
            if (layout.channels > kSndfileMaxChannels) {
                in.clear();
                return std::make_unique<WideWavReader>(std::move(in), layout);
            }
        } else if (!wavError.empty() && layout.channels > kSndfileMaxChannels) {
            error = wavError;
            return nullptr;
        }
    }

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = std::string("unsupported or damaged audio file (") + sf_strerror(nullptr) + ")";
        return nullptr;
    }
    return std::make_unique<SndfileReader>(file, info);
}

AudioWriter::~AudioWriter() = default;

bool AudioWriter::commit(std::string& error) {
    if (finished_) {
        error = "already finished";
        return false;
    }
    if (!close()) {
        error = error_;
        discard();
        return false;
    }
    std::error_code ec;
    fs::rename(tempPath_, finalPath_, ec);
    if (ec) {
        error = "cannot move the finished file into place: " + ec.message();
        discard();
        return false;
    }
    finished_ = true;
    return true;
}

void AudioWriter::discard() {
    if (finished_) return;
    close();
    std::error_code ec;
    fs::remove(tempPath_, ec);
    finished_ = true;
}

std::unique_ptr<AudioWriter> createAudioWriter(const std::string& path, int sampleRate, int channels,
                                               std::int64_t expectedFrames, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        error = "is a directory, not a file";
        return nullptr;
    }
    const std::string ext = lowerExtension(path);
    int major = majorFormatForExtension(ext);
    if (major == 0) major = SF_FORMAT_WAV;  // an extension libsndfile does not know

    std::unique_ptr<AudioWriter> writer;
    const std::string temp = temporaryPathFor(path);
    if (channels > kSndfileMaxChannels) {
        if (major != SF_FORMAT_WAV && major != SF_FORMAT_RF64) {
            error = "only WAV output can hold more than " + std::to_string(kSndfileMaxChannels) + " channels";
            return nullptr;
        }
        auto wide = std::make_unique<WideWavWriter>();
        wide->finalPath_ = path;
        wide->tempPath_ = temp;
        if (!wide->start(sampleRate, channels, error)) {
            std::error_code rmEc;
            fs::remove(temp, rmEc);
            return nullptr;
        }
        wide->description_ = "WAV, 32-bit float";
        return wide;
    }

    // A WAV that may outgrow 4 GiB is written as RF64, which turns itself back into WAV (extensible)
    // when it stays smaller after all.
    constexpr std::int64_t kPlainWavLimit = 4'000'000'000;
    const bool mayOutgrowWav = expectedFrames < 0 || expectedFrames * channels * 4 >= kPlainWavLimit;
    const int fileMajor = (major == SF_FORMAT_WAV && mayOutgrowWav) ? SF_FORMAT_RF64 : major;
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
        error = "the " + majorName(major) + " format cannot hold " + std::to_string(channels) + " channels at " +
                std::to_string(sampleRate) + " Hz";
        return nullptr;
    }
    SNDFILE* file = sf_open(temp.c_str(), SFM_WRITE, &info);
    if (!file) {
        error = std::string("cannot create the output file (") + sf_strerror(nullptr) + ")";
        std::error_code rmEc;
        fs::remove(temp, rmEc);  // in case the header could not be written after creating the file
        return nullptr;
    }
    if (fileMajor == SF_FORMAT_RF64) sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Integer formats clip instead of wrapping around on samples beyond full scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    writer = std::make_unique<SndfileWriter>(file);
    writer->finalPath_ = path;
    writer->tempPath_ = temp;
    writer->description_ = majorName(major) + ", " + subtypeName(info.format);
    return writer;
}

// ---- text file ----

struct TextFileWriter::Impl {
    std::ofstream out;
    std::string finalPath;
    std::string tempPath;
    bool done = false;
};

TextFileWriter::TextFileWriter() = default;
TextFileWriter::~TextFileWriter() { discard(); }

bool TextFileWriter::open(const std::string& path, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        error = "is a directory, not a file";
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->finalPath = path;
    impl_->tempPath = temporaryPathFor(path);
    impl_->out.open(impl_->tempPath, std::ios::binary | std::ios::trunc);
    if (!impl_->out) {
        error = "cannot create the file (missing folder or no permission?)";
        impl_.reset();
        return false;
    }
    return true;
}

bool TextFileWriter::write(const std::string& text) {
    if (!impl_ || impl_->done) return false;
    impl_->out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(impl_->out);
}

bool TextFileWriter::commit(std::string& error) {
    if (!impl_ || impl_->done) {
        error = "not open";
        return false;
    }
    impl_->out.flush();
    const bool ok = static_cast<bool>(impl_->out);
    impl_->out.close();
    if (!ok) {
        error = "write error (disk full?)";
        discard();
        return false;
    }
    std::error_code ec;
    fs::rename(impl_->tempPath, impl_->finalPath, ec);
    if (ec) {
        error = "cannot move the finished file into place: " + ec.message();
        discard();
        return false;
    }
    impl_->done = true;
    return true;
}

void TextFileWriter::discard() {
    if (!impl_ || impl_->done) return;
    impl_->out.close();
    std::error_code ec;
    fs::remove(impl_->tempPath, ec);
    impl_->done = true;
}

}  // namespace ostrel::render
