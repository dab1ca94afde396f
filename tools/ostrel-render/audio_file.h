// Audio files of the offline renderer: streaming readers and writers of interleaved 32-bit float
// frames. Formats go through libsndfile (sndfile_io.h); WAV files with more channels than libsndfile
// handles, or with header values it refuses, go through the renderer's own WAV codec (wav_codec.h).
// The input is opened once and must be a regular file; every reader of it keeps its own position.
// Writers produce the final file only on commit: every byte goes through an os::AtomicFile, so a
// failed write anywhere (the encoder's last pages included) fails the commit and leaves nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/atomic_file.h"
#include "os/input_file.h"

namespace ostrel::render {

inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 384000;
inline constexpr int kMaxChannels = 4096;

// The extension of the last component of path, lower case, without the dot; empty when it has none
// (a leading dot starts a name, not an extension).
std::string lowerExtension(const std::string& path);

using InputFile = os::InputFile;

struct AudioFormat {
    std::int64_t sampleRate = 0;  // as the file says, possibly out of range
    int channels = 0;
    std::int64_t frames = -1;  // -1 when the file does not say
    std::string description;   // "WAV, 16-bit PCM"
};

class AudioReader {
public:
    virtual ~AudioReader() = default;
    const AudioFormat& format() const { return format_; }
    // Reads up to count frames into out (count × channels floats). Returns the frames read, 0 at the
    // end of the file, -1 on a read error (error() then says what happened).
    virtual std::int64_t read(float* out, std::int64_t count) = 0;
    const std::string& error() const { return error_; }

protected:
    AudioFormat format_;
    std::string error_;
};

// A streaming reader of file, from its first frame. On failure returns nullptr and error says why
// (without the path): unsupported format, damaged file.
std::unique_ptr<AudioReader> openAudioReader(const std::shared_ptr<InputFile>& file, std::string& error);

class AudioWriter {
public:
    virtual ~AudioWriter();
    // Appends count interleaved frames; false on failure (error() says why).
    virtual bool write(const float* frames, std::int64_t count) = 0;
    // Finishes the file (the encoder's last data, the header), proves that every byte reached the
    // disk and puts the file in place. false on failure, after which nothing is left behind.
    bool commit(std::string& error);
    // Drops the unfinished file (also done by the destructor without commit).
    void discard();
    const std::string& description() const { return description_; }
    const std::string& error() const { return error_; }

protected:
    // Finishes the encoding into file_; false with error_ set when that failed.
    virtual bool finish() = 0;
    // Frees the encoder without finishing it.
    virtual void abandon() = 0;

    std::optional<os::AtomicFile> file_;
    std::string description_;
    std::string error_;

    friend std::unique_ptr<AudioWriter> createAudioWriter(const std::string&, int, int, std::int64_t, std::string&);
};

// Creates a writer for rate and channels. The format follows the path's extension (any major format
// libsndfile writes, with "aif", "wave", "ogg" as aliases); WAV for no or an unknown extension.
// Samples are stored as 32-bit float, or at the best resolution the format holds when it holds no
// float (FLAC: 24-bit PCM, clipped). expectedFrames (-1 when unknown) lets a WAV that will stay
// below 4 GiB be written as plain WAV from the start; otherwise it becomes RF64 when it outgrows 4 GiB.
// On failure returns nullptr and error says why.
std::unique_ptr<AudioWriter> createAudioWriter(const std::string& path, int sampleRate, int channels,
                                               std::int64_t expectedFrames, std::string& error);

// A text file that appears only when complete.
class TextFileWriter {
public:
    bool open(const std::string& path, std::string& error);
    bool write(const std::string& text, std::string& error);
    bool commit(std::string& error);
    void discard() { file_.reset(); }

private:
    std::optional<os::AtomicFile> file_;
};

}  // namespace ostrel::render
