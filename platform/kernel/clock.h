// The platform clock: every Sleep and every timed wait of the kernel runs through it, so that
// tests can compress time and see which durations were asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "windows.h"

namespace ceplatform {

using SteadyTime = std::chrono::steady_clock::time_point;

// When a wait that has begun gives up (a real-time deadline on the compressed clock).
struct WaitLimit {
    bool infinite;
    SteadyTime deadline;
};

// Platform time in microseconds since the process started (compressed like GetTickCount).
uint64_t PlatformClockMicroseconds();

// Records the duration asked for (zero and INFINITE are not recorded) and turns it into a
// deadline on the compressed clock.
WaitLimit StartTimedWait(DWORD milliseconds);

// The settle routine of a thread on settled time (platform_test::SetSettledTimeOnThisThread), or
// NULL for a thread on the compressed clock.
using SettleRoutine = void (*)();
SettleRoutine ThreadSettleRoutine();

// Waits on `signal` until `ready()` holds or the limit passes; returns ready().
template <class Ready>
bool WaitWithLimit(std::condition_variable& signal, std::unique_lock<std::mutex>& lock,
                   const WaitLimit& limit, Ready ready) {
    if (limit.infinite) {
        signal.wait(lock, ready);
        return true;
    }
    return signal.wait_until(lock, limit.deadline, ready);
}

}  // namespace ceplatform
