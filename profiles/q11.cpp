// VX11 ICC Reader: one contact slot.
#include "model_profile.h"

// Describes a reader with one plain slot, index 0, matched by vendor and product whatever its
// interface class.
extern const ModelProfile modelProfile = {
    TEXT("Q11"),
    TEXT("VX11 ICC Reader"),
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
