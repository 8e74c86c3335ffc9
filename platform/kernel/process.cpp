// The calling thread's last-error value and the identity of this process.
#include "windows.h"

namespace {

// The one process of the emulated device that runs the driver and its clients.
constexpr DWORD kCurrentProcessId = 0x00000042u;

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void) {
    return lastError;
}

void SetLastError(DWORD errorCode) {
    lastError = errorCode;
}

DWORD GetCurrentProcessId(void) {
    return kCurrentProcessId;
}
