// The host threads that CE threads and the platform's own short-lived work run on. A routine that
// ends leaves its host thread idle for the next one, so a driver that starts a thread for every
// instance, or a bus that notifies its clients on a thread of its own, does not pay for a new host
// thread (and, under the sanitizers, its shadow memory and bookkeeping) each time.
#pragma once

#include <functional>

namespace ceplatform {

// Runs the routine on an idle host thread, or on a new one when none is idle. Throws
// std::system_error when no host thread can be started.
void StartOnHostThread(std::function<void()> routine);
// Runs the routine on a host thread other than the caller's and returns once it has ended.
void RunOnHostThread(const std::function<void()>& routine);

}  // namespace ceplatform
