// The card-tracking thread: it waits for the reader's slot changes at most 100 ms at a time, so
// that it sees its stop request, and hands every change to the notification handling of the
// build's profile. It never touches the bulk pipes, so it never contends with the requests for the
// reader.
#include "tracking.h"

#include <ntstatus.h>

#include "model_profile.h"
#include "shared_value.h"
#include "transport.h"

namespace {

const DWORD TRACKING_WAIT_MS = 100;
// trackedSlots has one bit per slot index.
const DWORD TRACKED_SLOT_BITS = 32;

// The card state that a successful slot-status query gives; a powered card keeps its higher state.
DWORD CardStateFromIccStatus(UCHAR iccStatus, DWORD cardState) {
    switch (iccStatus) {
        case CCID_ICC_ACTIVE:
        case CCID_ICC_INACTIVE:
            return cardState <= SCARD_ABSENT ? SCARD_PRESENT : cardState;
        case CCID_ICC_ABSENT:
            return SCARD_ABSENT;
        default:
            return SCARD_UNKNOWN;
    }
}

BOOL StopRequested(InstanceRecord* record) {
    return ReadSharedDword(&record->stopTracking) != FALSE;
}

}  // namespace

BOOL TracksSlot(const ReaderContext* instance) {
    const UCHAR slotIndex = instance->slot->slotIndex;
    return slotIndex < TRACKED_SLOT_BITS && (modelProfile.trackedSlots >> slotIndex & 1) != 0;
}

DWORD WINAPI CardTrackingThread(LPVOID parameter) {
    ReaderContext* instance = static_cast<ReaderContext*>(parameter);
    InstanceRecord* record = InstanceRecordOf(instance);
    CcidInterruptRead read = {};
    while (!StopRequested(record)) {
        CcidSlotChange change = {};
        const NTSTATUS status = CcidWaitSlotChange(instance->slot, &read, TRACKING_WAIT_MS, &change);
        if (status == STATUS_UNSUCCESSFUL) {
            continue;  // an unplugged reader: tried again each pass until the stop request comes
        }
        if (SynchronisesSlotStates()) {
            SynchroniseSlotState(instance);
        }
        if (status == STATUS_SUCCESS) {
            HandleSlotNotification(instance, change);
        }
    }
    CcidEndSlotChanges(instance->slot, &read);
    return 0;
}

NTSTATUS RefreshCardState(ReaderContext* instance) {
    UCHAR iccStatus = 0;
    const NTSTATUS status = CcidGetSlotStatus(instance->slot, &iccStatus);
    EnterCriticalSection(&instance->sync->requestLock);
    if (status == STATUS_SUCCESS) {
        DWORD& cardState = instance->readerCaps.cardState;
        cardState = CardStateFromIccStatus(iccStatus, cardState);
        SeedLastSlotState(instance);
    }
    LeaveCriticalSection(&instance->sync->requestLock);
    SignalCardChange(instance);
    return status;
}

NTSTATUS ReaderCardTracking(ReaderContext* instance) {
    (void)instance;
    return STATUS_PENDING;
}
