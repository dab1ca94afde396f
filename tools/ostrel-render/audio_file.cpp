/*
 * Chooses between the renderer's own WAV codec and libsndfile, for reading by what the header says
 * and for writing by extension and channel count. A created writer owns a pending os::AtomicFile,
 * which commit() puts in place once the encoder has finished and discard() drops. Both empty
 * file_, so the writer is spent afterwards. TextFileWriter follows the same pattern for plain
 * text: open, write, then one commit.
 */
#include "tools/ostrel-render/audio_file.h"

#include <cctype>

#include "os/files.h"
#include "tools/ostrel-render/sndfile_io.h"
#include "tools/ostrel-render/wav_codec.h"

namespace ostrel::render {

namespace {

constexpr unsigned kNewFileMode = 0666;  // less the umask, as for any file a program creates

}  // namespace

std::string lowerExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // With no slash, slash + 1 wraps from npos to 0, so the last test also catches a bare ".wav".
    // In "a.b/c" the dot at 1 lies before the slash at 3 and belongs to the folder.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// ---- input ----

std::unique_ptr<AudioReader> openAudioReader(const std::shared_ptr<InputFile>& file, std::string& error) {
    // The own codec takes WAV files that libsndfile refuses: more channels than it handles, and rates
    // it cannot represent (which the renderer then refuses with its own message).
    wav::Layout layout;
    std::string wavError;
    if (wav::readLayout(*file, layout, wavError)) {
        const bool rateOutOfRange = layout.sampleRate < static_cast<std::uint32_t>(kMinSampleRate) ||
                                    layout.sampleRate > static_cast<std::uint32_t>(kMaxSampleRate);
        // Zero channels also go to the own reader, although libsndfile could handle that count.
        if (layout.channels > sndfile::kMaxChannels || layout.channels == 0 || rateOutOfRange)
            return wav::makeReader(file, layout);
    } else if (!wavError.empty() && layout.channels > sndfile::kMaxChannels) {
        // The header could not be used but already showed too many channels for libsndfile, so the
        // own codec's message is the more useful one. Other failures fall through, since the file
        // may be in another format.
        error = wavError;
        return nullptr;
    }
    return sndfile::openReader(file, error);
}

// ---- output ----

AudioWriter::~AudioWriter() = default;

bool AudioWriter::commit(std::string& error) {
    if (!file_) {
        error = "already finished";
        return false;
    }
    // The encoder must finish first because it still writes its last data into file_.
    if (!finish()) {
        error = error_;
        file_.reset();
        return false;
    }
    std::string why;
    if (!file_->commit(&why)) {
        error = why;
        file_.reset();
        return false;
    }
    file_.reset();
    return true;
}

void AudioWriter::discard() {
    // The encoder is freed while the file it encodes into still exists.
    abandon();
    file_.reset();
}

std::unique_ptr<AudioWriter> createAudioWriter(const std::string& path, int sampleRate, int channels,
                                               std::int64_t expectedFrames, std::string& error) {
    if (os::isDirectory(path)) {
        error = "is a directory, not a file";
        return nullptr;
    }
    const std::string ext = lowerExtension(path);
    const int major = sndfile::majorFormatForExtension(ext);
    if (channels > sndfile::kMaxChannels && !sndfile::isWav(major)) {
        error = "only WAV output can hold more than " + std::to_string(sndfile::kMaxChannels) + " channels";
        return nullptr;
    }
    std::optional<os::AtomicFile> file = os::AtomicFile::create(path, kNewFileMode, &error);
    if (!file) return nullptr;
    // Only WAV gets here with this many channels; other formats were refused above, before a file
    // was created.
    if (channels > sndfile::kMaxChannels) {
        std::unique_ptr<wav::Writer> wide = wav::Writer::start(std::move(*file), sampleRate, channels, error);
        return wide;
    }
    return sndfile::createWriter(std::move(*file), ext, major, sampleRate, channels, expectedFrames, error);
}

// ---- text file ----

bool TextFileWriter::open(const std::string& path, std::string& error) {
    if (os::isDirectory(path)) {
        error = "is a directory, not a file";
        return false;
    }
    file_ = os::AtomicFile::create(path, kNewFileMode, &error);
    return file_.has_value();
}

bool TextFileWriter::write(const std::string& text, std::string& error) {
    if (!file_) {
        error = "not open";
        return false;
    }
    return file_->write(text.data(), text.size(), &error);
}

bool TextFileWriter::commit(std::string& error) {
    if (!file_) {
        error = "not open";
        return false;
    }
    const bool ok = file_->commit(&error);
    // Released on failure too, so a second commit reports "not open".
    file_.reset();
    return ok;
}

}  // namespace ostrel::render
