// VX30 1S Dual Reader: contact, contactless and SAM slots on one CCID interface; slots 0 and 1
// share its interrupt pipe.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q30UC3"),
    TEXT("VX30 1S Dual Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    ANY_INTERFACE_CLASS,
    SlotSelection::byCount,
    {
        {0, SlotKind::ICC, ' '},
        {1, SlotKind::PICC, ' '},
        {2, SlotKind::SAM, ' '},
    },
    3,
    TRACK_SLOTS_0_AND_1,
    NotificationHandling::twoSlotShared,
};
