// Kernel calls of Windows CE that drivers use and the desktop SDK does not have.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// The process whose call the current thread serves (the caller of a stream entry point); equal to
// GetCurrentProcessId() when the caller runs in this process. Every client of the emulated device
// runs in this process; a test can make a thread's calls come from another (platform_test.h).
DWORD WINAPI GetCallerVMProcessId(void);

#ifdef __cplusplus
}
#endif
