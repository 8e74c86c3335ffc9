// Orvan VX80 USB FW_Upgrade v100: one contact slot, firmware-upgrade mode.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q30UBL"),
    TEXT("Orvan VX80 USB FW_Upgrade v100"),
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
