// Controls of the emulated platform that only tests use: the compressed clock and the record of
// the durations asked for, the heap's live-allocation count and allocation failures, resume
// notifications and the calling process.
#pragma once

#include <vector>

#include "windows.h"

namespace platform_test {

// Runs every sleep and timed wait `factor` times faster (1 = real time; 0 counts as 1). The
// durations asked for are recorded unchanged; a wait already begun keeps the pace it began with.
// GetTickCount runs on the compressed clock and stays continuous across a change.
void SetClockCompression(DWORD factor);
DWORD ClockCompression();
// The durations (ms) of every Sleep and every timed wait since the last clear, in the order they
// were asked for, from all threads. INFINITE and 0 (a poll) are not recorded.
std::vector<DWORD> RequestedDurations();
void ClearRequestedDurations();

// Blocks obtained from LocalAlloc and not yet released.
long LiveAllocations();
// The next `count` calls of LocalAlloc fail (return NULL).
void FailNextAllocations(unsigned count);
// The allocation after the next `skip` successful ones fails (one failure only).
void FailAllocationAfter(unsigned skip);
// Withdraws both kinds of planned failure.
void ClearAllocationFailures();

// Kernel objects (events, threads, message queues, notification handles) not yet closed.
long LiveHandles();

// Posts a resume notice to every queue registered with RequestPowerNotifications for PBT_RESUME:
// one 4-byte message holding the DWORD PBT_RESUME, read with no flags. A full queue, or one whose
// cbMaxMessage is below 4, loses the notice.
void PostResume();

}  // namespace platform_test
