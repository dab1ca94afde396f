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

// Stop requests (interrupt, terminate, and hang-up as well) during work that would leave the machine
// in a bad state when cut off halfway, such as a service stopped for a restart that never comes.
// While a StopSignalDeferral lives, those signals are noted instead of ending the process, and the
// work asks at its safe points whether one came. A broken pipe is ignored meanwhile as well, so that
// a closed terminal cannot end the work through a failed write either. Deferrals nest; the
// outermost one restores what the process had before.
// For a program whose work asks between its steps whether to stop (a player, a renderer): from now
// on the interrupt and terminate signals (with alsoHangUp the hang-up, broken-pipe and quit signals
// as well) are noted instead of ending the process, for the rest of its life.
void noteStopSignals(bool alsoHangUp = false);
// Whether a stop signal noted by noteStopSignals has arrived.
bool stopRequested() noexcept;

class StopSignalDeferral {
public:
    StopSignalDeferral();
    ~StopSignalDeferral();
    StopSignalDeferral(const StopSignalDeferral&) = delete;
    StopSignalDeferral& operator=(const StopSignalDeferral&) = delete;

    // The first stop signal that arrived while a deferral lived (0 while none did); it stays noted
    // after the deferral ends.
    static int received() noexcept;
};

}  // namespace ostrel::os
