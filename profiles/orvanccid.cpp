// CCID USB Reader: any single-slot reader of the family.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("ORVANCCID"),
    TEXT("CCID USB Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    ANY_INTERFACE_CLASS,
    SlotSelection::byCount,
    {
        {0, SlotKind::plain, ' '},
    },
    1,
    TRACK_SLOT_0,
    NotificationHandling::oneSlot,
};
