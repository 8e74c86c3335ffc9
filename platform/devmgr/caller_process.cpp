// The process a stream call comes from. Every client of this emulated device runs in the one
// process, so a call comes from elsewhere only when a test says so for the calling thread.
#include "platform_test.h"

namespace {

constexpr DWORD kThisProcess = 0;

thread_local DWORD callerProcess = kThisProcess;

}  // namespace

DWORD GetCallerVMProcessId(void) {
    return callerProcess != kThisProcess ? callerProcess : GetCurrentProcessId();
}

namespace platform_test {

void SetCallerProcessId(DWORD processId) {
    callerProcess = processId;
}

DWORD CallerProcessId() {
    return GetCallerVMProcessId();
}

}  // namespace platform_test
