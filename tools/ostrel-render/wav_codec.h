// The renderer's own WAV codec: RIFF and RF64 WAVE files of any channel count (libsndfile stops at
// 1024) and any header values, read and written byte by byte. Readers decode 8/16/24/32-bit PCM and
// 32/64-bit float; the writer stores 32-bit float (WAVE_FORMAT_EXTENSIBLE).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/ostrel-render/audio_file.h"

namespace ostrel::render::wav {

enum class Encoding { PcmU8, Pcm16, Pcm24, Pcm32, Float32, Float64 };

struct Layout {
    int channels = 0;
    std::uint32_t sampleRate = 0;  // as stored
    Encoding encoding = Encoding::Float32;
    int bytesPerSample = 4;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;
};

// Reads the header of a RIFF or RF64 WAVE file. Returns false with an empty error when the file is
// no WAV file at all, false with a message when it is one that cannot be used.
bool readLayout(const InputFile& file, Layout& layout, std::string& error);

// A reader of the sample data that layout describes.
std::unique_ptr<AudioReader> makeReader(std::shared_ptr<InputFile> file, const Layout& layout);

// A writer that streams into file: the header is written now and completed by finish.
class Writer final : public AudioWriter {
public:
    static std::unique_ptr<Writer> start(os::AtomicFile file, int sampleRate, int channels, std::string& error);
    bool write(const float* frames, std::int64_t count) override;

protected:
    bool finish() override;
    void abandon() override {}

private:
    Writer() = default;
    bool put(const void* data, std::size_t size);
    bool putAt(std::uint64_t offset, const void* data, std::size_t size);

    int channels_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace ostrel::render::wav
