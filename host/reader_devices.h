// The record that the slots of one attached reader share (CcidDevice): its pipes, the lock that
// keeps the slots' exchanges apart, and the last slot states of the two-slot models. A reader that
// presents one CCID interface per slot is attached once per interface; all its slots still share
// one record, found by the USB device handle, and each slot of a later interface keeps the pipes
// of its own interface.
#pragma once

#include "slot.h"

// The pipes one attach opened on its interface.
struct InterfacePipes {
    USB_PIPE bulkIn;
    USB_PIPE bulkOut;
    USB_PIPE interrupt;
};

// The lock of the list exists from the library's load to its release (library_entry.cpp).
void ReaderDevicesInitialize(void);
void ReaderDevicesDelete(void);

// Links the slot to the record of its reader, creating the record (which takes over the pipes)
// when the reader has none yet. The slot ends up with the pipes of its own interface. FALSE when
// memory runs out; the pipes are then still the caller's.
BOOL JoinReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes, CcidSlot* slot);
// Unlinks the slot: the pipes of its own interface close with it, and the last slot of the reader
// closes the record's pipes and releases the record.
void LeaveReaderDevice(CcidSlot* slot);
// Closes whatever pipes of the set are open.
void CloseInterfacePipes(LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes);
