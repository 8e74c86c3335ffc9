// VX30K Dual Reader: a contactless and a contact slot, each on a CCID interface of its own with its
// own interrupt pipe.
#include "model_profile.h"

extern const ModelProfile modelProfile = {
    TEXT("Q30UK"),
    TEXT("VX30K Dual Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    SMART_CARD_INTERFACE_CLASS,
    SlotSelection::byInterface,
    {
        {0, SlotKind::PICC, ' '},
        {1, SlotKind::ICC, ' '},
    },
    2,
    TRACK_SLOTS_0_AND_1,
    NotificationHandling::twoSlot,
};
