// What the CCID backend keeps for one reader slot (CcidSlot) and for the USB device whose slots
// share the pipes (CcidDevice). Only ccid/ reads or writes these fields, with one exception: the
// attach sets slotIndex and the decoded class descriptor of a new slot, and the host reads those
// two afterwards. Everything else the host does to a slot goes through the operations below.
#pragma once

#include <windows.h>
#include <usbdi.h>

#include "class_descriptor.h"
#include "reader_context.h"

// What the slots of one USB device have in common. The bulk pipes carry the traffic of every slot,
// so a command and all the answers that belong to it form one exchange that no other slot's
// traffic may enter: exchangeLock is held from the first byte of a command until its final answer
// has been read (device.cpp). The slot that holds it knows so itself (CcidSlot::exchangeHeld).
struct CcidDevice {
    LPCUSB_FUNCS usbFuncs;
    USB_PIPE bulkInPipe;
    USB_PIPE bulkOutPipe;
    USB_PIPE interruptPipe;
    LONG referenceCount;  // slots linked to the device; changed only atomically
    CRITICAL_SECTION exchangeLock;
};

struct CcidSlot {
    UCHAR slotIndex;  // bSlot of every command
    UCHAR sequence;   // bSeq of the next command
    UCHAR awaitedSequence;  // bSeq of the last command sent: the one whose answer counts
    USB_PIPE bulkInPipe;
    USB_PIPE bulkOutPipe;
    USB_PIPE interruptPipe;
    LPCUSB_FUNCS usbFuncs;
    HANDLE bulkInEvent;     // set by the bulk-in completion routine
    HANDLE interruptEvent;  // set by the interrupt-in completion routine
    CcidDevice* device;     // shared with the other slots of the device; none for a lone slot
    // The slot's command waits for its answer and the slot holds the device's exchangeLock once.
    // Read and written only by the thread that runs the slot's exchanges (under its request lock).
    BOOL exchangeHeld;
    CcidClassDescriptor descriptor;  // the reader's class descriptor, decoded at attach
};

// The slot's two transfer events: unnamed, auto-reset, not signalled.
void CcidSlotCreateEvents(CcidSlot* slot);
void CcidSlotCloseEvents(CcidSlot* slot);

// A device record that owns the three opened pipes, with no slot linked yet; none when memory runs
// out.
CcidDevice* CcidDeviceCreate(LPCUSB_FUNCS usbFuncs, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe, USB_PIPE interruptPipe);
// Links a slot to the device: the slot gets copies of the pipes and the function table.
void CcidDeviceAddSlot(CcidDevice* device, CcidSlot* slot);
// Unlinks the slot. The last slot to leave closes the device's pipes and releases the record.
// Returns the number of slots still linked.
LONG CcidDeviceRemoveSlot(CcidSlot* slot);
// Closes the pipes and releases a device that no slot was ever linked to (a failed attach).
void CcidDeviceDestroy(CcidDevice* device);
// Whether the slot uses pipes of its own rather than the device's (a reader with one CCID
// interface per slot: the slot of a later interface keeps the pipes of that interface).
BOOL CcidSlotHasOwnPipes(const CcidSlot* slot);
// Points the slot at the pipes of its own interface.
void CcidSlotUsePipes(CcidSlot* slot, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe, USB_PIPE interruptPipe);
// Closes the pipes of the slot's own interface (CcidSlotHasOwnPipes) and forgets them.
void CcidSlotCloseOwnPipes(CcidSlot* slot);
// Closes whichever of the three pipes are open, interrupt-in first.
void CcidClosePipes(LPCUSB_FUNCS usbFuncs, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe, USB_PIPE interruptPipe);
