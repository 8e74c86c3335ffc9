// What a slot change reported by the reader does to the card state of an instance: only the
// presence of a card in slots 0 and 1 is read (the "changed" bits are not needed). Every change of
// cardState is made with the instance's requestLock held; a waiting IS_PRESENT / IS_ABSENT request
// is woken when the card comes or goes.
//
// The readers whose slots 0 and 1 both have a card-tracking thread pass the last reported state
// of each slot between the two threads through the reader's last slot states (ReaderDevice).
#include "tracking.h"

#include "model_profile.h"
#include "shared_value.h"

namespace {

const UCHAR SLOT_0 = 0;
const UCHAR SLOT_1 = 1;

BOOL CardIn(const CcidSlotChange& change, UCHAR slotIndex) {
    return (change.cardPresent >> slotIndex & 1) != 0;
}

// The card is in on one side and out on the other.
BOOL PresenceDiffers(DWORD left, DWORD right) {
    return (left <= SCARD_ABSENT) != (right <= SCARD_ABSENT);
}

// The reader's last reported state of slot 0 or 1; none for a slot that belongs to no reader.
LONG* LastSlotState(ReaderContext* instance, UCHAR slotIndex) {
    ReaderDevice* reader = InstanceRecordOf(instance)->reader;
    return reader != NULL ? &reader->lastSlotState[slotIndex] : NULL;
}

void SetLastSlotState(ReaderContext* instance, UCHAR slotIndex, DWORD state) {
    LONG* last = LastSlotState(instance, slotIndex);
    if (last != NULL) {
        WriteSharedLong(last, static_cast<LONG>(state));
    }
}

DWORD GetLastSlotState(ReaderContext* instance, UCHAR slotIndex) {
    LONG* last = LastSlotState(instance, slotIndex);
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
void HandleOneSlot(ReaderContext* instance, const CcidSlotChange& change) {
    const CcidSlot* slot = instance->slot;
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    const DWORD oldState = instance->readerCaps.cardState;
    DWORD reported;
    if (CardIn(change, SLOT_0)) {
        if (slot->slotIndex == SLOT_0) {
            MarkCardPresent(instance);
        }
        reported = SCARD_PRESENT;
        SetLastSlotState(instance, SLOT_0, reported);
    } else {
        instance->readerCaps.cardState = SCARD_ABSENT;
        reported = SCARD_ABSENT;
        SetLastSlotState(instance, SLOT_0, reported);
        SetLastSlotState(instance, SLOT_1, reported);
    }
    LeaveCriticalSection(lock);
    if (slot->slotIndex == SLOT_0 && PresenceDiffers(oldState, reported)) {
        SignalCardChange(instance);
    }
}

// Two slots tracked: a card in slot 0 is taken first; slot 1's bit is read only without one.
void HandleTwoSlots(ReaderContext* instance, const CcidSlotChange& change) {
    const CcidSlot* slot = instance->slot;
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    const DWORD oldState = instance->readerCaps.cardState;
    if (CardIn(change, SLOT_0)) {
        if (slot->slotIndex == SLOT_0) {
            MarkCardPresent(instance);
        }
        SetLastSlotState(instance, SLOT_0, SCARD_PRESENT);
    } else if (CardIn(change, SLOT_1)) {
        if (slot->slotIndex == SLOT_1) {
            MarkCardPresent(instance);
        }
        SetLastSlotState(instance, SLOT_1, SCARD_PRESENT);
    } else {
        instance->readerCaps.cardState = SCARD_ABSENT;
        SetLastSlotState(instance, SLOT_0, SCARD_ABSENT);
        SetLastSlotState(instance, SLOT_1, SCARD_ABSENT);
    }
    LeaveCriticalSection(lock);
    if (slot->slotIndex <= SLOT_1 && PresenceDiffers(oldState, GetLastSlotState(instance, slot->slotIndex))) {
        SignalCardChange(instance);
    }
}

}  // namespace

void HandleSlotNotification(ReaderContext* instance, const CcidSlotChange& change) {
    if (modelProfile.notificationHandling == NotificationHandling::oneSlot) {
        HandleOneSlot(instance, change);
    } else {
        HandleTwoSlots(instance, change);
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
    const DWORD last = GetLastSlotState(instance, slot->slotIndex);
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
    SetLastSlotState(instance, slot->slotIndex, cardState > SCARD_ABSENT ? SCARD_PRESENT : SCARD_ABSENT);
}
