// The compressed platform clock: virtual milliseconds run `compression` times faster than real
// time; GetTickCount, Sleep and every timed wait use it.
#include "clock.h"

#include <thread>
#include <vector>

#include "platform_test.h"
#include "thread_wake.h"

namespace ceplatform {
namespace {

using Microseconds = std::chrono::microseconds;
constexpr uint64_t kMicrosecondsPerMillisecond = 1000;

struct Clock {
    std::mutex lock;
    DWORD compression = 1;
    // Virtual time reached when the compression last changed, and the real time it changed.
    uint64_t virtualBaseUs = 0;
    SteadyTime realBase = std::chrono::steady_clock::now();
    // The durations asked for, in order, as runs of one value: a thread that waits the same time
    // over and over adds nothing to the heap.
    struct Run {
        DWORD milliseconds;
        uint64_t times;
    };
    std::vector<Run> requested;
};

// Never destroyed: detached threads may still sleep while the process exits.
Clock& TheClock() {
    static Clock* clock = new Clock;
    return *clock;
}

uint64_t VirtualNowUsLocked(Clock& clock) {
    auto elapsed = std::chrono::steady_clock::now() - clock.realBase;
    auto realUs = static_cast<uint64_t>(std::chrono::duration_cast<Microseconds>(elapsed).count());
    return clock.virtualBaseUs + realUs * clock.compression;
}

// Records the duration and returns how long it lasts in real time.
Microseconds RealDuration(DWORD milliseconds) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    if (milliseconds != 0 && milliseconds != INFINITE) {
        if (!clock.requested.empty() && clock.requested.back().milliseconds == milliseconds) {
            ++clock.requested.back().times;
        } else {
            clock.requested.push_back({milliseconds, 1});
        }
    }
    return Microseconds(milliseconds * kMicrosecondsPerMillisecond / clock.compression);
}

thread_local SettleRoutine settleRoutine = nullptr;

}  // namespace

SettleRoutine ThreadSettleRoutine() {
    return settleRoutine;
}

uint64_t PlatformClockMicroseconds() {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    return VirtualNowUsLocked(clock);
}

WaitLimit StartTimedWait(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        return WaitLimit{true, SteadyTime()};
    }
    Microseconds real = RealDuration(milliseconds);
    return WaitLimit{false, std::chrono::steady_clock::now() + real};
}

}  // namespace ceplatform

using namespace ceplatform;

void Sleep(DWORD milliseconds) {
    SendHeldWakes();
    if (milliseconds == INFINITE) {
        // A thread that sleeps for ever never wakes; block without spinning.
        std::mutex never;
        std::condition_variable nobody;
        std::unique_lock<std::mutex> lock(never);
        nobody.wait(lock, [] { return false; });
        return;
    }
    const Microseconds real = RealDuration(milliseconds);
    if (settleRoutine == nullptr) {
        std::this_thread::sleep_for(real);
    }
}

DWORD GetTickCount(void) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    return static_cast<DWORD>(VirtualNowUsLocked(clock) / kMicrosecondsPerMillisecond);
}

namespace platform_test {

void SetClockCompression(DWORD factor) {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.virtualBaseUs = VirtualNowUsLocked(clock);
    clock.realBase = std::chrono::steady_clock::now();
    clock.compression = factor == 0 ? 1 : factor;
}

void SetSettledTimeOnThisThread(void (*settle)()) {
    settleRoutine = settle;
}

DWORD ClockCompression() {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    return clock.compression;
}

std::vector<DWORD> RequestedDurations() {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    std::vector<DWORD> durations;
    for (const Clock::Run& run : clock.requested) {
        durations.insert(durations.end(), run.times, run.milliseconds);
    }
    return durations;
}

void ClearRequestedDurations() {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.requested.clear();
}

}  // namespace platform_test
