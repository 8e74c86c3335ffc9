// Sleeping on a word with the futex call, and the wakes a host-driver thread holds back while it
// runs a completion routine.
#include "thread_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ceplatform {
namespace {

// A completion routine sets an event or two; more held-back wakes than this go out at once.
constexpr int kMostHeldWakes = 8;

struct HeldWakes {
    bool holding = false;
    int count = 0;
    WakeWord* words[kMostHeldWakes];
};

// Initial-exec: this library is loaded with the program, never opened later, so its thread-local
// words are reached without a call.
thread_local HeldWakes held __attribute__((tls_model("initial-exec")));

void FutexWake(WakeWord& word) {
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Blocks while `word` is 0, until the absolute steady-clock deadline (or for ever when NULL).
void FutexWait(WakeWord& word, const timespec* deadline) {
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

timespec ToTimespec(SteadyTime time) {
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    if (sinceEpoch < 0) {
        sinceEpoch = 0;
    }
    timespec when{};
    when.tv_sec = static_cast<time_t>(sinceEpoch / 1000000000);
    when.tv_nsec = static_cast<long>(sinceEpoch % 1000000000);
    return when;
}

}  // namespace

bool SleepOnWord(WakeWord& word, const WaitLimit& limit) {
    SendHeldWakes();
    if (limit.infinite) {
        while (word.load(std::memory_order_acquire) == 0) {
            FutexWait(word, nullptr);
        }
        return true;
    }
    const timespec deadline = ToTimespec(limit.deadline);
    while (word.load(std::memory_order_acquire) == 0) {
        if (std::chrono::steady_clock::now() >= limit.deadline) {
            return false;
        }
        FutexWait(word, &deadline);
    }
    return true;
}

void SetAndWake(WakeWord& word) {
    word.store(1, std::memory_order_release);
    if (held.holding && held.count < kMostHeldWakes) {
        held.words[held.count++] = &word;
        return;
    }
    FutexWake(word);
}

void HoldWakes() {
    held.holding = true;
}

void ReleaseWakes() {
    SendHeldWakes();
    held.holding = false;
}

void SendHeldWakes() {
    for (int i = 0; i < held.count; ++i) {
        FutexWake(*held.words[i]);
    }
    held.count = 0;
}

}  // namespace ceplatform
