// The device manager: activation of stream drivers from a driver key, and the stream calls that
// reach them through a device name such as "SCR1:".
//
// ActivateDeviceEx reads "Dll" and "Prefix" from the driver key (under HKEY_LOCAL_MACHINE), loads the
// library, creates an active key (Drivers\Active\NN) holding "Key" (the driver key), "ClientInfo"
// (the whole client-information pointer, REG_BINARY of sizeof(void*) bytes) and "Name" (prefix +
// index + ':', "SCR1:", "SCR2:" ... in activation order), and calls the library's <Prefix>_Init with
// the active key path. It answers a device handle, or NULL when the library cannot be loaded, an
// entry point is missing or Init answers 0.
#pragma once

#include "windows.h"

struct REGINI;

HANDLE ActivateDeviceEx(LPCWSTR driverKey, const REGINI* registryEntries, DWORD registryEntryCount,
                        LPVOID clientInfo);
// Calls <Prefix>_Deinit, removes the active key and releases the library.
BOOL DeactivateDevice(HANDLE device);

// The stream entry points of a driver, with pointer-sized handles as later CE releases have them.
typedef DWORD_PTR (*PFN_DEVICE_INIT)(LPCWSTR activeKey, LPCVOID busContext);
typedef BOOL (*PFN_DEVICE_DEINIT)(DWORD_PTR deviceContext);
typedef DWORD_PTR (*PFN_DEVICE_OPEN)(DWORD_PTR deviceContext, DWORD access, DWORD shareMode);
typedef BOOL (*PFN_DEVICE_CLOSE)(DWORD_PTR openContext);
typedef BOOL (*PFN_DEVICE_IOCONTROL)(DWORD_PTR openContext, DWORD code, PBYTE input, DWORD inputLength,
                                     PBYTE output, DWORD outputLength, PDWORD bytesReturned);

// ---- Clients of a stream device --------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// Opens "SCRn:" (the device's Open entry runs); INVALID_HANDLE_VALUE with the last error set when
// there is no such device or Open answers 0. CloseHandle of the handle runs the Close entry.
HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD creation,
                  DWORD flags, HANDLE templateFile);
// Runs the device's IOControl entry: its answer, with the last-error value it set.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                     DWORD outputLength, LPDWORD bytesReturned, LPVOID overlapped);
