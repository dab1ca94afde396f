// Whether the standard streams of this process are attached to a terminal, so that console tools
// show interactive progress only to a person watching and keep logs and pipes clean.
#pragma once

namespace ostrel::os {

enum class StandardStream { Input, Output, Error };

bool isTerminal(StandardStream stream);

}  // namespace ostrel::os
