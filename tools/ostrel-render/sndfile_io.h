// libsndfile behind the renderer's reader and writer interfaces. libsndfile never touches a path:
// it reads through an InputFile and writes through an AtomicFile by virtual I/O, so that one open
// input serves several readers and every byte an encoder writes is checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/ostrel-render/audio_file.h"

namespace ostrel::render::sndfile {

// libsndfile refuses files with more channels than this; wider WAV files use the WAV codec.
inline constexpr int kMaxChannels = 1024;

std::unique_ptr<AudioReader> openReader(std::shared_ptr<InputFile> file, std::string& error);

// The major format (SF_FORMAT_*) that an output extension names, lower case without the dot; WAV for
// none or an unknown one.
int majorFormatForExtension(const std::string& ext);
bool isWav(int majorFormat);
// Whether an extension (lower case, without the dot) names a format libsndfile reads and writes.
bool isAudioExtension(const std::string& ext);

// A writer of major format into file, for the path's extension ext. nullptr and error when the format
// cannot hold the rate and channels or the encoder cannot start.
std::unique_ptr<AudioWriter> createWriter(os::AtomicFile file, const std::string& ext, int majorFormat,
                                          int sampleRate, int channels, std::int64_t expectedFrames,
                                          std::string& error);

}  // namespace ostrel::render::sndfile
