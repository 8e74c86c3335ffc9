// The constants that tell the reader models apart. Every driver library is built with exactly one
// ModelProfile; everything else is the same code in every library.
#pragma once

#include <windows.h>

// A reader has one to four CCID slots.
const DWORD MAX_PROFILE_SLOTS = 4;
// Interface class of the settings record when the model is matched by vendor and product only.
const DWORD ANY_INTERFACE_CLASS = 0xFFFFFFFF;
// The USB smart-card interface class, matched by the models that present one CCID interface per slot.
const DWORD SMART_CARD_INTERFACE_CLASS = 0x0B;

// trackedSlots: bit n set = the instance of slot index n runs a card-tracking thread.
const DWORD TRACK_SLOT_0 = 0x1;
const DWORD TRACK_SLOTS_0_AND_1 = 0x3;

// How one attach chooses its slots: every slot of the list in order, or one slot chosen by the
// number of the USB interface it was offered (the first entry for interface 0, the second for any
// other).
enum class SlotSelection { byCount, byInterface };

// Gives the slot name: plain " ", ICC "ICC", PICC "PICC", SAM "SAM".
enum class SlotKind { plain, ICC, PICC, SAM };

// How a card-tracking thread reads RDR_to_PC_NotifySlotChange: for slot 0 only, for slots 0 and 1
// on interrupt pipes of their own, or for slots 0 and 1 sharing one interrupt pipe.
enum class NotificationHandling { oneSlot, twoSlot, twoSlotShared };

struct SlotProfile {
    UCHAR slotIndex;  // bSlot of the slot's CCID commands
    SlotKind slotKind;
    CHAR nameSuffix;  // last character of the PC/SC reader name
};

struct ModelProfile {
    LPCWSTR modelCode;  // client-driver identifier and last element of the driver key
    LPCWSTR productName;
    DWORD usbVendorId;
    DWORD usbProductId;
    DWORD interfaceClass;
    SlotSelection slotSelection;
    SlotProfile slots[MAX_PROFILE_SLOTS];
    DWORD slotCount;
    DWORD trackedSlots;
    NotificationHandling notificationHandling;
};

// The profile this library was built with.
extern const ModelProfile modelProfile;
