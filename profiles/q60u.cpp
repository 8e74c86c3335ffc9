// VX60 Reader: one contactless slot.
#include "model_profile.h"

// Gives the driver one PICC slot, index 0, tracked by one thread and matched whatever the
// interface class.
extern const ModelProfile modelProfile = {
    TEXT("Q60U"),
    TEXT("VX60 Reader"),
    PROFILE_USB_VENDOR_ID,
    PROFILE_USB_PRODUCT_ID,
    ANY_INTERFACE_CLASS,
    SlotSelection::byCount,
    {
        {0, SlotKind::PICC, ' '},
    },
    1,
    TRACK_SLOT_0,
    NotificationHandling::oneSlot,
};
