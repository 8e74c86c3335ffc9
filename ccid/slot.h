// The USB and CCID state of one reader slot (CcidSlot), the state that the slots of one USB device
// share (CcidDevice), and the instance block that holds a slot's ReaderContext and its CcidSlot in
// one allocation.
#pragma once

#include <windows.h>
#include <usbdi.h>

#include "reader_context.h"

// Longest reader, product and slot name, in wide characters, not counting the terminator.
const DWORD SLOT_NAME_LENGTH = 127;
// Length of the CCID class descriptor (bLength 0x36).
const DWORD CCID_CLASS_DESCRIPTOR_LENGTH = 54;
// Slots whose last card state the card-tracking threads of the two-slot models pass to each other.
const DWORD SHARED_SLOT_STATES = 2;

// What the slots of one USB device have in common. The bulk pipes carry the traffic of every slot,
// so a command and all the answers that belong to it form one exchange that no other slot's
// traffic may enter: exchangeLock is held from the first byte of a command until its final answer
// has been read (transport.cpp).
struct CcidDevice {
    USB_HANDLE usbDevice;
    LPCUSB_FUNCS usbFuncs;
    USB_PIPE bulkInPipe;
    USB_PIPE bulkOutPipe;
    USB_PIPE interruptPipe;
    LONG referenceCount;  // slots linked to the device; changed only atomically
    CRITICAL_SECTION exchangeLock;
    CcidSlot* exchangeOwner;                 // slot whose command waits for its answer; read only under the lock
    LONG lastSlotState[SHARED_SLOT_STATES];  // card states, SCARD_ABSENT at the start
};

struct CcidSlot {
    WCHAR vendorName[SLOT_NAME_LENGTH + 1];
    WCHAR productName[SLOT_NAME_LENGTH + 1];
    WCHAR slotName[SLOT_NAME_LENGTH + 1];
    CHAR nameSuffix;
    BYTE classDescriptor[CCID_CLASS_DESCRIPTOR_LENGTH];
    UCHAR slotIndex;  // bSlot of every command
    UCHAR sequence;   // bSeq of the next command
    USB_PIPE bulkInPipe;
    USB_PIPE bulkOutPipe;
    USB_PIPE interruptPipe;
    LPCUSB_FUNCS usbFuncs;
    HANDLE deviceHandle;    // the activated stream device
    HANDLE bulkInEvent;     // set by the bulk-in completion routine
    HANDLE interruptEvent;  // set by the interrupt-in completion routine
    HANDLE trackingThread;
    DWORD stopTracking;
    LONG busyCount;  // entry-point calls in progress; changed only atomically
    DWORD openState;
    CcidDevice* device;         // shared with the other slots of the device; none for a lone slot
    BOOL readerNameIntroduced;  // the slot's PC/SC name is its own to forget
};

const DWORD SLOT_OPEN_STATE_NOT_READY = 0;
const DWORD SLOT_OPEN_STATE_CLOSED = 2;
const DWORD SLOT_OPEN_STATE_OPEN = 3;

// One heap block per slot. Its address is the activation's client information, the instance
// handle and the argument of the slot's device notification.
struct InstanceBlock {
    ReaderContext context;
    CcidSlot slot;
};

// A zero-filled block whose context.slot points at its own slot, or none when memory runs out.
InstanceBlock* InstanceBlockAllocate(void);
// Releases the block; the slot must already have left its device (CcidDeviceRemoveSlot).
void InstanceBlockFree(InstanceBlock* block);

// A device record that owns the three opened pipes, with no slot linked yet; none when memory runs
// out.
CcidDevice* CcidDeviceCreate(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe,
                             USB_PIPE interruptPipe);
// Links a slot to the device: the slot gets copies of the pipes and the function table.
void CcidDeviceAddSlot(CcidDevice* device, CcidSlot* slot);
// Unlinks the slot. The last slot to leave closes the device's pipes and releases the record.
// Returns the number of slots still linked.
LONG CcidDeviceRemoveSlot(CcidSlot* slot);
// Closes the pipes and releases a device that no slot was ever linked to (a failed attach).
void CcidDeviceDestroy(CcidDevice* device);
