// The library entry: thread notifications are of no use to the driver, and the process-wide
// locks live from the library's load to its release.
#include "entry_points.h"
#include "instances.h"
#include "reader_devices.h"

BOOL WINAPI DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        InstanceTableInitialize();
        ReaderDevicesInitialize();
    } else if (reason == DLL_PROCESS_DETACH) {
        ReaderDevicesDelete();
        InstanceTableDelete();
    }
    return TRUE;
}
