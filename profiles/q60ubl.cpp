// VX60US_BL: one slot, firmware-upgrade mode.
#include "model_profile.h"

// Describes a device matched by vendor and product, with slot index 0 as its one plain, tracked
// slot.
extern const ModelProfile modelProfile = {
    TEXT("Q60UBL"),
    TEXT("VX60US_BL"),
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
