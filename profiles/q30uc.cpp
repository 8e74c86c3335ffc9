// VX30U-C Smart Card Reader: a contact slot on interface 0 and a SAM slot (bSlot 2) on interface 1.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q30UC"),
    TEXT("VX30U-C Smart Card Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    SMART_CARD_INTERFACE_CLASS,
    SlotSelection::byInterface,
    {
        {0, SlotKind::plain, ' '},
        {2, SlotKind::SAM, ' '},
    },
    2,
    TRACK_SLOT_0,
    NotificationHandling::oneSlot,
};
