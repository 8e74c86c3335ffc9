// The transfer events of a slot.
#include "slot.h"

namespace {

// Resets the handle to NULL after closing, so a repeated call does nothing.
void CloseSlotEvent(HANDLE* event) {
    if (*event != NULL) {
        CloseHandle(*event);
        *event = NULL;
    }
}

}  // namespace

void CcidSlotCreateEvents(CcidSlot* slot) {
    // When CreateEvent fails the field holds NULL, which CloseSlotEvent later skips.
    slot->bulkInEvent = CreateEvent(NULL, FALSE, FALSE, NULL);
    slot->interruptEvent = CreateEvent(NULL, FALSE, FALSE, NULL);
}

void CcidSlotCloseEvents(CcidSlot* slot) {
    CloseSlotEvent(&slot->bulkInEvent);
    CloseSlotEvent(&slot->interruptEvent);
}
