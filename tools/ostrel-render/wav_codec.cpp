/*
 * Turns WAV sample data into float frames and streams float frames out as a 32-bit float WAV. On
 * input, readLayout walks the chunks and fills a Layout, and makeReader wraps that Layout in a
 * Reader that fetches raw bytes and converts them. On output, start writes a fixed-size header
 * with its sizes left at zero, write appends samples and counts frames, and finish patches the
 * sizes from that count, so it has to come after the last write. Header fields are taken apart and
 * built byte by byte, so the host's byte order does not matter.
 */
#include "tools/ostrel-render/wav_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace ostrel::render::wav {

namespace {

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

// A short read counts as failure just like an error, so callers never treat a partly filled buffer
// as valid.
bool readExactly(const InputFile& file, std::uint64_t offset, void* out, std::size_t size) {
    return file.readAt(offset, out, size) == static_cast<std::int64_t>(size);
}

// Tracks its place itself and reads by absolute offset, so readers sharing one InputFile keep
// separate positions. position_ counts bytes and remaining_ counts frames; a successful read moves
// both.
class Reader final : public AudioReader {
public:
    Reader(std::shared_ptr<InputFile> file, const Layout& layout) : file_(std::move(file)), layout_(layout) {
        const std::uint64_t blockBytes =
            static_cast<std::uint64_t>(layout.channels) * static_cast<std::uint64_t>(layout.bytesPerSample);
        // Only whole frames count: with 2 channels of 24-bit samples a frame is 6 bytes, so 100
        // data bytes give 16 frames and the last 4 bytes are ignored. A header with zero channels
        // would divide by zero here; it yields an empty reader instead.
        remaining_ = blockBytes ? layout.dataBytes / blockBytes : 0;
        position_ = layout.dataOffset;
        format_.sampleRate = layout.sampleRate;
        format_.channels = layout.channels;
        format_.frames = static_cast<std::int64_t>(remaining_);
        // Indexed by the numeric value of Encoding, so the order must match the enum.
        static const char* kNames[] = {"8-bit unsigned PCM", "16-bit PCM", "24-bit PCM",
                                       "32-bit PCM",         "32-bit float", "64-bit float"};
        format_.description = std::string("WAV, ") + kNames[static_cast<int>(layout.encoding)];
    }

    // Returns the number of frames decoded, which may be less than count near the end, 0 once the
    // data is used up, or -1 with error_ set.
    std::int64_t read(float* out, std::int64_t count) override {
        const std::uint64_t frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), remaining_);
        if (frames == 0) return 0;
        const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(layout_.channels);
        raw_.resize(samples * static_cast<std::size_t>(layout_.bytesPerSample));
        // A failure leaves position_ and remaining_ untouched, so another call would try the same
        // frames again.
        if (!readExactly(*file_, position_, raw_.data(), raw_.size())) {
            error_ = "read error: the file ends early or cannot be read";
            return -1;
        }
        position_ += raw_.size();
        const std::uint8_t* p = raw_.data();
        for (std::size_t i = 0; i < samples; ++i) {
            switch (layout_.encoding) {
                // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -1.0, 128 becomes
                // 0.0 and 255 becomes 0.9921875.
                case Encoding::PcmU8: out[i] = (static_cast<float>(p[0]) - 128.0f) / 128.0f; p += 1; break;
                case Encoding::Pcm16:
                    out[i] = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
                    p += 2;
                    break;
                case Encoding::Pcm24: {
                    // Shifting left by 8 puts the 24-bit sign in bit 31, and the signed shift back
                    // copies it down: bytes FF FF FF become 0xFFFFFF00, then -1.
                    const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
                    out[i] = static_cast<float>(v) / 8388608.0f;
                    p += 3;
                    break;
                }
                case Encoding::Pcm32:
                    // The division is exact in double, so the only rounding is the final narrowing
                    // to float. The largest sample, 2147483647, therefore comes out as exactly
                    // 1.0.
                    out[i] = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
                    p += 4;
                    break;
                // Float samples are not scaled or clipped, so values beyond 1.0 pass through.
                case Encoding::Float32: out[i] = std::bit_cast<float>(le32(p)); p += 4; break;
                case Encoding::Float64: out[i] = static_cast<float>(std::bit_cast<double>(le64(p))); p += 8; break;
            }
        }
        remaining_ -= frames;
        return static_cast<std::int64_t>(frames);
    }

private:
    std::shared_ptr<InputFile> file_;
    Layout layout_;
    std::uint64_t position_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<std::uint8_t> raw_;
};

// Header: RIFF, a JUNK chunk that becomes ds64 when the file outgrows 4 GiB, fmt (extensible, IEEE
// float), fact, data.
constexpr std::size_t kHeaderBytes = 116;

}  // namespace

// Stops at the first data chunk, so whatever it needs from fmt and ds64 has to come earlier in the
// file. On a false return layout may already be partly filled.
bool readLayout(const InputFile& file, Layout& layout, std::string& error) {
    const std::uint64_t fileSize = file.size();
    std::uint8_t head[12];
    if (!readExactly(file, 0, head, 12)) return false;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    // The RIFF size in bytes 4 to 7 is not consulted; the real file size bounds the walk below.
    if ((std::memcmp(head, "RIFF", 4) != 0 && !rf64) || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
    std::uint64_t ds64Data = 0;
    bool haveFmt = false;
    std::uint64_t pos = 12;
    while (pos + 8 <= fileSize) {
        std::uint8_t chunk[8];
        if (!readExactly(file, pos, chunk, 8)) break;
        std::uint64_t size = le32(chunk + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
            std::uint8_t ds[16];
            if (!readExactly(file, body, ds, 16)) break;
            // The ds64 body starts with the 64-bit RIFF size; the data size follows at byte 8.
            ds64Data = le64(ds + 8);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            // Zeroed because a plain fmt chunk may be only 16 bytes long, while the buffer has
            // room for the 40 of the extensible form.
            std::uint8_t fmt[40] = {};
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, 40));
            if (!readExactly(file, body, fmt, want)) break;
            std::uint16_t tag = le16(fmt);
            layout.channels = le16(fmt + 2);
            layout.sampleRate = le32(fmt + 4);
            const int bits = le16(fmt + 14);
            // The extensible form keeps the real format tag in the first two bytes of the sub
            // format GUID, at byte 24. If the other 14 bytes do not match, the tag stays 0xFFFE
            // and the file is rejected below as unsupported.
            if (tag == kTagExtensible && size >= 40 && std::equal(kGuidTail.begin(), kGuidTail.end(), fmt + 26))
                tag = le16(fmt + 24);
            if (tag == kTagPcm && bits == 8) layout.encoding = Encoding::PcmU8;
            else if (tag == kTagPcm && bits == 16) layout.encoding = Encoding::Pcm16;
            else if (tag == kTagPcm && bits == 24) layout.encoding = Encoding::Pcm24;
            else if (tag == kTagPcm && bits == 32) layout.encoding = Encoding::Pcm32;
            else if (tag == kTagFloat && bits == 32) layout.encoding = Encoding::Float32;
            else if (tag == kTagFloat && bits == 64) layout.encoding = Encoding::Float64;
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
            // In RF64 this value means that the real size is in ds64. In a plain RIFF file it is
            // taken as an ordinary size and cut to the file's length by the next step.
            if (rf64 && size == 0xFFFFFFFFu) size = ds64Data;
            layout.dataOffset = body;
            // The loop condition guarantees body <= fileSize, so the subtraction cannot wrap.
            layout.dataBytes = std::min(size, fileSize - body);  // a streamed or cut file: what is there
            return true;
        }
        // Chunks are padded to an even length without counting the pad byte: a size of 5 advances
        // by 6. Each pass moves on by at least 8 bytes, so the loop ends even with zero-sized
        // chunks.
        pos = body + size + (size & 1);
    }
    error = haveFmt ? "damaged WAV file: no sample data" : "damaged WAV file: no format chunk";
    return false;
}

std::unique_ptr<AudioReader> makeReader(std::shared_ptr<InputFile> file, const Layout& layout) {
    return std::make_unique<Reader>(std::move(file), layout);
}

std::unique_ptr<Writer> Writer::start(os::AtomicFile file, int sampleRate, int channels, std::string& error) {
    std::unique_ptr<Writer> writer(new Writer);
    writer->file_.emplace(std::move(file));
    writer->channels_ = channels;
    writer->description_ = "WAV, 32-bit float";
    // Zero filling leaves the RIFF, fact and data values at offsets 4, 104 and 112 empty until
    // finish patches them.
    std::uint8_t h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "JUNK", 4);
    // 28 bytes is what a ds64 body without a table needs: three 64-bit values and a 32-bit table
    // length. With its 8-byte chunk header JUNK spans offsets 12 to 48, where fmt begins.
    put32(h + 16, 28);
    std::memcpy(h + 48, "fmt ", 4);
    put32(h + 52, 40);
    const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels) * 4u;
    put16(h + 56, kTagExtensible);
    put16(h + 58, static_cast<std::uint16_t>(channels));
    put32(h + 60, static_cast<std::uint32_t>(sampleRate));
    // Computed in 64 bits because many channels can exceed the 32-bit field: 192000 Hz with 8000
    // channels gives 6144000000, which is stored as 0xFFFFFFFF rather than wrapping.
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
    if (!writer->put(h, sizeof h)) {
        error = writer->error_;
        return nullptr;
    }
    return writer;
}

// Appends at the end of what has been written. error_ changes only on failure, and start copies it
// out before the writer is destroyed.
bool Writer::put(const void* data, std::size_t size) {
    std::string why;
    if (file_->write(data, size, &why)) return true;
    error_ = why;
    return false;
}

// Overwrites bytes at an absolute offset; finish uses it to patch the header.
bool Writer::putAt(std::uint64_t offset, const void* data, std::size_t size) {
    std::string why;
    if (file_->writeAt(offset, data, size, &why)) return true;
    error_ = why;
    return false;
}

bool Writer::write(const float* frames, std::int64_t count) {
    const std::size_t samples = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels_);
    bool ok = false;
    // On a little-endian host the floats in memory already have the file's byte layout and are
    // written without a copy; other hosts convert each sample first.
    if constexpr (std::endian::native == std::endian::little) {
        ok = put(frames, samples * 4);
    } else {
        std::vector<std::uint8_t> bytes(samples * 4);
        for (std::size_t i = 0; i < samples; ++i) put32(bytes.data() + 4 * i, std::bit_cast<std::uint32_t>(frames[i]));
        ok = put(bytes.data(), bytes.size());
    }
    // Frames are counted only after a successful write, since finish derives the stored sizes from
    // frames_.
    if (ok) frames_ += static_cast<std::uint64_t>(count);
    return ok;
}

bool Writer::finish() {
    const std::uint64_t dataBytes = frames_ * static_cast<std::uint64_t>(channels_) * 4u;
    // The RIFF size leaves out the file's first 8 bytes: 1000 stereo frames give 8000 data bytes
    // and a RIFF size of 8108. It always exceeds the data size, so testing it alone decides
    // whether all the 32-bit fields fit.
    const std::uint64_t riffBytes = kHeaderBytes - 8 + dataBytes;
    std::uint8_t b[4];
    const auto patch32 = [&](std::uint64_t offset, std::uint32_t v) {
        put32(b, v);
        return putAt(offset, b, 4);
    };
    // Sizes are patched in place; beyond 4 GiB the file becomes RF64 and the JUNK chunk its ds64.
    if (riffBytes <= 0xFFFFFFFFu) {
        return patch32(4, static_cast<std::uint32_t>(riffBytes)) && patch32(104, static_cast<std::uint32_t>(frames_)) &&
               patch32(112, static_cast<std::uint32_t>(dataBytes));
    }
    // Exactly as long as the JUNK chunk with its header, so it replaces that chunk without moving
    // fmt or any sample.
    std::uint8_t ds[36];
    std::memcpy(ds, "ds64", 4);
    put32(ds + 4, 28);
    put64(ds + 8, riffBytes);
    put64(ds + 16, dataBytes);
    put64(ds + 24, frames_);
    put32(ds + 32, 0);
    // The 32-bit fields get 0xFFFFFFFF to send readers to ds64. The chain stops at the first patch
    // that fails and returns false, with the reason in error_.
    return putAt(0, "RF64", 4) && patch32(4, 0xFFFFFFFFu) && putAt(12, ds, sizeof ds) && patch32(104, 0xFFFFFFFFu) &&
           patch32(112, 0xFFFFFFFFu);
}

}  // namespace ostrel::render::wav
