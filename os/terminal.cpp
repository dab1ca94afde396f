/*
 * Maps a stream name to its POSIX descriptor and asks the system whether a terminal is behind it.
 */
#include "os/terminal.h"

#include <unistd.h>

namespace ostrel::os {

bool isTerminal(StandardStream stream) {
    const int fd = stream == StandardStream::Input ? STDIN_FILENO
                   : stream == StandardStream::Output ? STDOUT_FILENO
                                                      : STDERR_FILENO;
    return ::isatty(fd) == 1;
}

}  // namespace ostrel::os
