// Waking a blocked thread without the kernel lock: a sleeper blocks on a word of its own, whoever
// hands it what it waits for sets the word and wakes it. A host-driver thread that runs a client's
// completion routine holds those wakes back until the routine has returned, so that the woken
// thread does not find the routine still running and go back to sleep on it.
#pragma once

#include <atomic>

#include "clock.h"

namespace ceplatform {

// The word a sleeping thread waits on: 0 while it sleeps, 1 once it has been handed its wake.
using WakeWord = std::atomic<int>;

// Sleeps until `word` is non-zero or the limit passes; returns whether it is non-zero.
bool SleepOnWord(WakeWord& word, const WaitLimit& limit);

// Sets `word` and wakes its sleeper (at once, or when this thread's held-back wakes go out). The
// sleeper may return and reuse the word's memory as soon as it sees it set; a late wake on that
// memory is harmless.
void SetAndWake(WakeWord& word);

// Between these two calls the wakes this thread gives are held back; the second sends them.
void HoldWakes();
void ReleaseWakes();
// Sends the held-back wakes now; called before this thread itself blocks, so that it never
// sleeps on a thread it has not yet woken.
void SendHeldWakes();

}  // namespace ceplatform
