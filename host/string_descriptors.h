// USB string descriptors read during the attach: the language list and the manufacturer and
// product strings.
#pragma once

#include <windows.h>
#include <ntstatus.h>
#include <usbdi.h>

// Room for one string descriptor (bLength is one byte).
const DWORD STRING_DESCRIPTOR_ROOM = 255;

// Reads string descriptor `index` in `language` into a new 255-byte buffer. The buffer is handed
// back through *buffer whenever it could be allocated, also when the read failed; the caller
// releases it with LocalFree.
NTSTATUS FetchStringDescriptor(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, UCHAR index, WORD language,
                               PBYTE* buffer);
// Completion routine of the descriptor request; its argument is the address of the event handle.
DWORD DescriptorComplete(LPVOID parameter);
