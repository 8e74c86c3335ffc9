// VX30 1S CL Reader: a contactless slot on interface 0 and a SAM slot on interface 1.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q30UA1"),
    TEXT("VX30 1S CL Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    SMART_CARD_INTERFACE_CLASS,
    SlotSelection::byInterface,
    {
        {0, SlotKind::PICC, ' '},
        {1, SlotKind::SAM, ' '},
    },
    2,
    TRACK_SLOT_0,
    NotificationHandling::oneSlot,
};
