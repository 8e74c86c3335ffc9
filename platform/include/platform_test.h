// Controls of the emulated platform that only tests use: the compressed clock and the record of
// the durations asked for, the heap's live-allocation count and allocation failures, resume
// notifications and the calling process.
#pragma once

#include <vector>

#include "windows.h"

namespace platform_test {

// Runs every sleep and timed wait `factor` times faster (1 = real time). The durations asked for
// are recorded unchanged.
void SetClockCompression(DWORD factor);
DWORD ClockCompression();
// The durations (ms) of every Sleep and every timed wait (INFINITE excluded) since the last clear,
// in the order they were asked for, from all threads.
std::vector<DWORD> RequestedDurations();
void ClearRequestedDurations();

// Blocks obtained from LocalAlloc and not yet released.
long LiveAllocations();
// The next `count` calls of LocalAlloc fail (return NULL).
void FailNextAllocations(unsigned count);
// The allocation after the next `skip` successful ones fails (one failure only).
void FailAllocationAfter(unsigned skip);

// Kernel objects (events, threads, message queues, notification handles) not yet closed.
long LiveHandles();

// Posts a resume notice (PBT_RESUME) to every queue registered with RequestPowerNotifications.
void PostResume();

}  // namespace platform_test
