// The kernel's side of the planned creation failures (platform_test.h) and of the running-thread
// count.
#pragma once

#include "platform_test.h"

namespace ceplatform {

// Whether this creation is the one a test asked to fail; counts it against the plan.
bool CreationFails(platform_test::KernelCreation kind);
// A thread created by CreateThread has begun, or has returned from its start routine.
void ThreadStarted();
void ThreadEnded();

}  // namespace ceplatform
