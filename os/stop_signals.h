// The stop requests a program receives (SIGTERM and SIGINT here, console and service stop events on
// Windows), delivered on a descriptor that a control loop waits on beside its other work.
#pragma once

#include <string>

namespace ostrel::os {

// Call before starting threads: the calling thread and every thread it starts afterwards stop
// receiving the stop signals as interruptions, and a write to a connection that the peer closed fails
// instead of ending the program. Returns a descriptor that becomes readable when a stop request
// arrives (it stays readable), or -1 with error set.
int stopSignalDescriptor(std::string& error);

}  // namespace ostrel::os
