// The entry points the platform finds by name in the driver library: the stream interface that
// the device manager calls for each "SCRn:" device, the USB client interface that the USB host
// driver calls, and the library entry. Nothing else is exported.
//
// The stream entry points take and return pointer-sized handles, as later CE releases have them:
// an instance handle is the address of the slot's ReaderContext.
#pragma once

#include <windows.h>
#include <usbdi.h>

// A Windows build names its exports in a module-definition file; an ELF build marks them visible.
#ifdef _WIN32
#define DRIVER_EXPORT extern "C"
#else
#define DRIVER_EXPORT extern "C" DECLSPEC_EXPORT
#endif

// ---- Stream interface (stream.cpp) -------------------------------------------------------------
DRIVER_EXPORT DWORD_PTR SCR_Init(LPCWSTR activeKey, LPCVOID busContext);
DRIVER_EXPORT BOOL SCR_Deinit(DWORD_PTR instance);
DRIVER_EXPORT DWORD_PTR SCR_Open(DWORD_PTR instance, DWORD access, DWORD shareMode);
DRIVER_EXPORT BOOL SCR_Close(DWORD_PTR openHandle);
DRIVER_EXPORT BOOL SCR_IOControl(DWORD_PTR openHandle, DWORD code, PBYTE input, DWORD inputLength, PBYTE output,
                                 DWORD outputLength, PDWORD bytesReturned);
DRIVER_EXPORT DWORD SCR_Read(DWORD_PTR openHandle, LPVOID buffer, DWORD count);
DRIVER_EXPORT DWORD SCR_Write(DWORD_PTR openHandle, LPCVOID buffer, DWORD count);
DRIVER_EXPORT DWORD SCR_Seek(DWORD_PTR openHandle, LONG amount, WORD type);
DRIVER_EXPORT void SCR_PowerUp(DWORD_PTR instance);
DRIVER_EXPORT void SCR_PowerDown(DWORD_PTR instance);

// ---- USB client interface (attach.cpp, registration.cpp) ---------------------------------------
DRIVER_EXPORT BOOL USBDeviceAttach(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, LPCUSB_INTERFACE usbInterface,
                                   LPCWSTR uniqueDriverId, LPBOOL acceptControl,
                                   const USB_DRIVER_SETTINGS* driverSettings, DWORD reserved);
DRIVER_EXPORT BOOL USBInstallDriver(LPCWSTR driverLibraryName);
DRIVER_EXPORT BOOL USBUnInstallDriver(void);

// ---- Library entry (library_entry.cpp) ---------------------------------------------------------
DRIVER_EXPORT BOOL WINAPI DllMain(HMODULE module, DWORD reason, LPVOID reserved);
