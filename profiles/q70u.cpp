// VX70U: one contact slot; same USB product as q70us, matched on the whole device.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q70U"),
    TEXT("VX70U"),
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
