// What the host keeps for one activated reader slot (InstanceRecord), the host's record of an
// attached reader (ReaderDevice), and the instance block that holds a slot's ReaderContext, its
// CcidSlot and its InstanceRecord in one allocation. Only host/ reads or writes these fields.
#pragma once

#include <windows.h>
#include <usbdi.h>

#include "slot.h"

// Longest vendor, product and slot name, in wide characters, not counting the terminator.
const DWORD SLOT_NAME_LENGTH = 127;
// Room for a reader name, terminator included.
const DWORD READER_NAME_LENGTH = 256;
// Slots whose last reported card state the card-tracking threads of the two-slot models pass to
// each other.
const DWORD SHARED_SLOT_STATES = 2;

// An attached reader: the CCID device record its slots share, found by the USB device handle when
// the reader's next CCID interface is attached, and the last card states that its two-slot
// tracking threads report to each other.
struct ReaderDevice {
    USB_HANDLE usbDevice;
    CcidDevice* ccidDevice;
    LONG lastSlotState[SHARED_SLOT_STATES];  // card states, SCARD_ABSENT at the start; shared values
};

const DWORD INSTANCE_NOT_READY = 0;
const DWORD INSTANCE_CLOSED = 2;
const DWORD INSTANCE_OPEN = 3;

struct InstanceRecord {
    WCHAR vendorName[SLOT_NAME_LENGTH + 1];
    WCHAR productName[SLOT_NAME_LENGTH + 1];
    WCHAR slotName[SLOT_NAME_LENGTH + 1];
    CHAR nameSuffix;
    HANDLE deviceHandle;  // the activated stream device
    HANDLE trackingThread;
    DWORD stopTracking;         // shared value
    LONG busyCount;             // entry-point calls in progress; changed only atomically
    DWORD openState;            // INSTANCE_*; shared value
    WCHAR introducedName[READER_NAME_LENGTH];  // the PC/SC name the slot introduced; empty if none
    ReaderDevice* reader;       // the attached reader the slot belongs to
};

// One heap block per slot. Its address is the activation's client information, the instance
// handle (the address of its ReaderContext) and the argument of the slot's device notification.
struct InstanceBlock {
    ReaderContext context;
    CcidSlot slot;
    InstanceRecord record;
};

// A zero-filled block whose context.slot points at its own slot, or none when memory runs out.
InstanceBlock* InstanceBlockAllocate(void);
// Releases the block; the slot must already have left its reader (LeaveReaderDevice).
void InstanceBlockFree(InstanceBlock* block);
// The host record of an instance: the ReaderContext is the first member of its block.
InstanceRecord* InstanceRecordOf(ReaderContext* instance);
