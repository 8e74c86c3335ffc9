// VX70U: two contact slots, one per CCID interface; same USB product as q70u, matched per
// interface.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q70US"),
    TEXT("VX70U"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    SMART_CARD_INTERFACE_CLASS,
    SlotSelection::byInterface,
    {
        {0, SlotKind::plain, ' '},
        {1, SlotKind::plain, ' '},
    },
    2,
    TRACK_SLOT_0,
    NotificationHandling::oneSlot,
};
