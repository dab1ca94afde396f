// Views of a file that survive the file being shortened, replaced or removed by another process.
//
// On this platform any process that may write a mapped file can also shorten it, and an access to a
// mapped page that lies wholly beyond the end of its file raises SIGBUS, which ends the process.
// A guarded view turns that fault into a repair: the faulting view's pages become private zero
// pages (so the access that faulted, and every later one, reads zeros and writes into memory of
// its own) and the view is marked lost. The owner notices that off its time-critical path and maps
// the file again at the same address with remapView, so pointers into the view stay valid
// throughout. Faults outside guarded views go to the handler that was there before.
#pragma once

#include <cstddef>
#include <string>

#include "os/shared_memory.h"

namespace ostrel::os {

// Registers a view made by mapView (size bytes, with the protection it was mapped with). False when
// the table of guarded views is full; the view then works unguarded.
bool guardView(void* view, std::size_t size, bool readOnly);
// Unregisters the view; call before unmapView.
void unguardView(void* view);
// Whether a fault replaced the view's pages since it was guarded or last remapped. A plain atomic
// load: safe on a real-time thread.
bool viewLost(const void* view);
// Maps mapping (size bytes from offset 0) at the address of the guarded view, replacing whatever
// backs it now in one step, and clears lost. False (view unchanged) when the system refuses.
bool remapView(void* view, NativeHandle mapping, std::size_t size, bool readOnly);

// Whether file is the file now found at folder/name (same device and inode, without following a
// symbolic link); false when nothing is there.
bool isFileAtPath(NativeHandle file, const std::string& folder, const std::string& name);

}  // namespace ostrel::os
