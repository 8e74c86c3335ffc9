// What a RDR_to_PC_NotifySlotChange does to the card state of an instance. bmSlotICCState has two
// bits per slot: bit 0 = a card in slot 0, bit 2 = a card in slot 1 (the "changed" bits are not
// needed). Every change of cardState is made with the instance's requestLock held; a waiting
// IS_PRESENT / IS_ABSENT request is woken when the card comes or goes.
//
// The readers whose slots 0 and 1 both have a card-tracking thread pass the last reported state
// of each slot between the two threads through the reader's last slot states (CcidDevice).
#include "tracking.h"

#include "model_profile.h"
#include "shared_value.h"

namespace {

const BYTE SLOT_0_CARD_PRESENT = 0x01;
const BYTE SLOT_1_CARD_PRESENT = 0x04;
const UCHAR SLOT_0 = 0;
const UCHAR SLOT_1 = 1;

// The card is in on one side and out on the other.
BOOL PresenceDiffers(DWORD left, DWORD right) {
    return (left <= SCARD_ABSENT) != (right <= SCARD_ABSENT);
}

// The reader's last reported state of slot 0 or 1; none for a slot that belongs to no reader.
LONG* LastSlotState(const CcidSlot* slot, UCHAR slotIndex) {
    return slot->device != NULL ? &slot->device->lastSlotState[slotIndex] : NULL;
}

void SetLastSlotState(const CcidSlot* slot, UCHAR slotIndex, DWORD state) {
    LONG* last = LastSlotState(slot, slotIndex);
    if (last != NULL) {
        WriteSharedLong(last, static_cast<LONG>(state));
    }
}

DWORD GetLastSlotState(const CcidSlot* slot, UCHAR slotIndex) {
    const LONG* last = LastSlotState(slot, slotIndex);
    return last != NULL ? static_cast<DWORD>(ReadSharedLong(last)) : SCARD_ABSENT;
}

// A card has come: an empty slot becomes SCARD_PRESENT, a powered card keeps its state.
void MarkCardPresent(ReaderContext* instance) {
    DWORD& cardState = instance->readerCaps.cardState;
    if (cardState <= SCARD_ABSENT) {
        cardState = SCARD_PRESENT;
    }
}

// One slot tracked: only slot 0's presence bit is read.
void HandleOneSlot(ReaderContext* instance, BYTE slotIccState) {
    const CcidSlot* slot = instance->slot;
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    const DWORD oldState = instance->readerCaps.cardState;
    DWORD reported;
    if ((slotIccState & SLOT_0_CARD_PRESENT) != 0) {
        if (slot->slotIndex == SLOT_0) {
            MarkCardPresent(instance);
        }
        reported = SCARD_PRESENT;
        SetLastSlotState(slot, SLOT_0, reported);
    } else {
        instance->readerCaps.cardState = SCARD_ABSENT;
        reported = SCARD_ABSENT;
        SetLastSlotState(slot, SLOT_0, reported);
        SetLastSlotState(slot, SLOT_1, reported);
    }
    LeaveCriticalSection(lock);
    if (slot->slotIndex == SLOT_0 && PresenceDiffers(oldState, reported)) {
        SignalCardChange(instance);
    }
}

// Two slots tracked: a card in slot 0 is taken first; slot 1's bit is read only without one.
void HandleTwoSlots(ReaderContext* instance, BYTE slotIccState) {
    const CcidSlot* slot = instance->slot;
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    const DWORD oldState = instance->readerCaps.cardState;
    if ((slotIccState & SLOT_0_CARD_PRESENT) != 0) {
        if (slot->slotIndex == SLOT_0) {
            MarkCardPresent(instance);
        }
        SetLastSlotState(slot, SLOT_0, SCARD_PRESENT);
    } else if ((slotIccState & SLOT_1_CARD_PRESENT) != 0) {
        if (slot->slotIndex == SLOT_1) {
            MarkCardPresent(instance);
        }
        SetLastSlotState(slot, SLOT_1, SCARD_PRESENT);
    } else {
        instance->readerCaps.cardState = SCARD_ABSENT;
        SetLastSlotState(slot, SLOT_0, SCARD_ABSENT);
        SetLastSlotState(slot, SLOT_1, SCARD_ABSENT);
    }
    LeaveCriticalSection(lock);
    if (slot->slotIndex <= SLOT_1 && PresenceDiffers(oldState, GetLastSlotState(slot, slot->slotIndex))) {
        SignalCardChange(instance);
    }
}

}  // namespace

void HandleSlotNotification(ReaderContext* instance, BYTE slotIccState) {
    if (modelProfile.notificationHandling == NotificationHandling::oneSlot) {
        HandleOneSlot(instance, slotIccState);
    } else {
        HandleTwoSlots(instance, slotIccState);
    }
}

BOOL SynchronisesSlotStates(void) {
    return modelProfile.notificationHandling == NotificationHandling::twoSlotShared;
}

void SynchroniseSlotState(ReaderContext* instance) {
    const CcidSlot* slot = instance->slot;
    if (slot->slotIndex > SLOT_1) {
        return;
    }
    const DWORD last = GetLastSlotState(slot, slot->slotIndex);
    BOOL changed = FALSE;
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    DWORD& cardState = instance->readerCaps.cardState;
    if ((last == SCARD_PRESENT && cardState <= SCARD_ABSENT) || (last == SCARD_ABSENT && cardState > SCARD_ABSENT)) {
        cardState = last;
        changed = TRUE;
    }
    LeaveCriticalSection(lock);
    if (changed) {
        SignalCardChange(instance);
    }
}

// Without this, the synchronisation of the first pass would take the initial SCARD_ABSENT of the
// last slot states for a report and declare a card that was in the slot at plug-in absent. Called
// with requestLock held.
void SeedLastSlotState(ReaderContext* instance) {
    const CcidSlot* slot = instance->slot;
    const DWORD cardState = instance->readerCaps.cardState;
    if (slot->slotIndex > SLOT_1 || cardState == SCARD_UNKNOWN) {
        return;
    }
    SetLastSlotState(slot, slot->slotIndex, cardState > SCARD_ABSENT ? SCARD_PRESENT : SCARD_ABSENT);
}
