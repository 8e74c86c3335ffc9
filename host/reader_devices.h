// The attached readers (ReaderDevice), each with the CCID device record its slots share. A reader
// that presents one CCID interface per slot is attached once per interface; all its slots still
// share one record, found by the USB device handle, and each slot of a later interface keeps the
// pipes of its own interface.
#pragma once

#include "instance_record.h"

// The pipes one attach opened on its interface.
struct InterfacePipes {
    USB_PIPE bulkIn;
    USB_PIPE bulkOut;
    USB_PIPE interrupt;
};

// The lock of the list exists from the library's load to its release (library_entry.cpp).
void ReaderDevicesInitialize(void);
void ReaderDevicesDelete(void);

// Links the block's slot to the record of its reader, creating the record when the reader has none
// yet. The slot ends up with the pipes of its own interface. Pipes still in the caller's hands are
// handed over (to a new record, or to the slot of a later interface) and cleared in *pipes; cleared
// pipes mean that an earlier slot of the same interface handed them over already. FALSE when memory
// runs out or the list is full; *pipes is then unchanged.
BOOL JoinReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, InterfacePipes* pipes, InstanceBlock* block);
// Unlinks the block's slot: the pipes of its own interface close with it, and the last slot of the
// reader closes the record's pipes and releases the record.
void LeaveReaderDevice(InstanceBlock* block);
// Closes whatever pipes of the set are open.
void CloseInterfacePipes(LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes);
