// VX60 3S Reader: a contactless slot and three SAM slots on one CCID interface.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q60UA1"),
    TEXT("VX60 3S Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    ANY_INTERFACE_CLASS,
    SlotSelection::byCount,
    {
        {0, SlotKind::PICC, ' '},
        {1, SlotKind::SAM, '0'},
        {2, SlotKind::SAM, '1'},
        {3, SlotKind::SAM, '2'},
    },
    4,
    TRACK_SLOT_0,
    NotificationHandling::oneSlot,
};
