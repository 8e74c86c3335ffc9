// The device manager: activation of stream drivers from a driver key, and the stream calls that
// reach them through a device name such as "SCR1:".
//
// ActivateDeviceEx reads "Dll" and "Prefix" from the driver key (under HKEY_LOCAL_MACHINE), loads the
// library, creates an active key (Drivers\Active\NN) holding "Key" (the driver key), "ClientInfo"
// (the whole client-information pointer, REG_BINARY of sizeof(void*) bytes), "Name" (prefix +
// index + ':', "SCR1:", "SCR2:" ..., the lowest index no active device of that prefix holds, so
// in activation order while none is deactivated) and the given REGINI values, and calls the
// library's <Prefix>_Init with the active key path and the client information. It answers a device
// handle, or NULL with the last error set: ERROR_FILE_NOT_FOUND when the driver key or one of its
// two values is missing or not text, the loader's error when the library cannot be loaded,
// ERROR_PROC_NOT_FOUND when one of <Prefix>_Init, _Deinit, _Open, _Close, _IOControl is missing,
// ERROR_GEN_FAILURE when Init answers 0 (the active key is removed again).
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// A value written into the active key at activation.
struct REGINI {
    LPCWSTR lpszVal;
    LPBYTE pData;
    DWORD dwLen;
    DWORD dwType;
};
typedef REGINI* LPREGINI;

HANDLE ActivateDeviceEx(LPCWSTR driverKey, const REGINI* registryEntries, DWORD registryEntryCount,
                        LPVOID clientInfo);
// Calls <Prefix>_Deinit, removes the active key and releases the library. From the moment it
// begins, the device's name opens nothing and the client handles still open on it answer FALSE
// with ERROR_DEVICE_NOT_CONNECTED (closing them runs no Close entry). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not an active device.
BOOL DeactivateDevice(HANDLE device);

// The stream entry points of a driver, with pointer-sized handles as later CE releases have them.
typedef DWORD_PTR (*PFN_DEVICE_INIT)(LPCWSTR activeKey, LPCVOID busContext);
typedef BOOL (*PFN_DEVICE_DEINIT)(DWORD_PTR deviceContext);
typedef DWORD_PTR (*PFN_DEVICE_OPEN)(DWORD_PTR deviceContext, DWORD access, DWORD shareMode);
typedef BOOL (*PFN_DEVICE_CLOSE)(DWORD_PTR openContext);
typedef BOOL (*PFN_DEVICE_IOCONTROL)(DWORD_PTR openContext, DWORD code, PBYTE input, DWORD inputLength,
                                     PBYTE output, DWORD outputLength, PDWORD bytesReturned);

#ifdef __cplusplus
}
#endif
