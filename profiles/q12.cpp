// VX12 ICC Reader: one contact slot.
#include "model_profile.h"

// Gives the driver one plain slot, index 0, whose card-tracking thread reads slot change notices
// for that slot.
extern const ModelProfile modelProfile = {
    TEXT("Q12"),
    TEXT("VX12 ICC Reader"),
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
