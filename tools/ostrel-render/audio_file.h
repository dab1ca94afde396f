// Audio files of the offline renderer: streaming readers and writers of interleaved 32-bit float
// frames. Everything libsndfile reads and writes goes through it; WAV files with more channels than
// libsndfile handles (above 1024, up to 4096) are read and written by a small WAV codec of our own.
// Writers produce the final file only on commit: they write a temporary file beside it and rename.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::render {

inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 384000;
inline constexpr int kMaxChannels = 4096;

struct AudioFormat {
    int sampleRate = 0;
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

// Opens an audio file for streaming. On failure returns nullptr and error says why (without the
// path): not found, not a file, not readable, unsupported format.
std::unique_ptr<AudioReader> openAudioReader(const std::string& path, std::string& error);

class AudioWriter {
public:
    virtual ~AudioWriter();
    // Appends count interleaved frames; false on failure (error() says why).
    virtual bool write(const float* frames, std::int64_t count) = 0;
    // Finishes the temporary file and renames it to the final path. false on failure, after which
    // nothing is left behind.
    bool commit(std::string& error);
    // Closes and removes the temporary file (also done by the destructor without commit).
    void discard();
    const std::string& description() const { return description_; }
    const std::string& error() const { return error_; }

protected:
    // Closes the underlying file; false when finishing it failed.
    virtual bool close() = 0;

    std::string finalPath_;
    std::string tempPath_;
    std::string description_;
    std::string error_;
    bool finished_ = false;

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

// A text file that appears only when complete, written through a temporary file and a rename.
class TextFileWriter {
public:
    TextFileWriter();
    ~TextFileWriter();
    bool open(const std::string& path, std::string& error);
    bool write(const std::string& text);
    bool commit(std::string& error);
    void discard();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh name beside path for its temporary file.
std::string temporaryPathFor(const std::string& path);

}  // namespace ostrel::render
