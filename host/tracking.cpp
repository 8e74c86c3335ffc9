// The card-tracking thread: it keeps one interrupt transfer in flight on the slot's interrupt pipe,
// wakes at least every 100 ms to look at its stop request, and hands every
// RDR_to_PC_NotifySlotChange it receives to the notification handling of the build's profile.
// It never touches the bulk pipes, so it never contends with the requests for the reader.
#include "tracking.h"

#include <ntstatus.h>

#include "model_profile.h"
#include "shared_value.h"
#include "transport.h"

namespace {

const DWORD INTERRUPT_TRANSFER_LENGTH = 64;
const DWORD INTERRUPT_TRANSFER_FLAGS = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
const DWORD TRACKING_WAIT_MS = 100;
const DWORD OFFSET_MESSAGE_TYPE = 0;
const DWORD OFFSET_SLOT_ICC_STATE = 1;
// trackedSlots has one bit per slot index.
const DWORD TRACKED_SLOT_BITS = 32;

// bmICCStatus of RDR_to_PC_SlotStatus.
const UCHAR ICC_PRESENT_ACTIVE = 0;
const UCHAR ICC_PRESENT_INACTIVE = 1;
const UCHAR ICC_NOT_PRESENT = 2;

// The card state that a successful slot-status query gives; a powered card keeps its higher state.
DWORD CardStateFromIccStatus(UCHAR iccStatus, DWORD cardState) {
    switch (iccStatus) {
        case ICC_PRESENT_ACTIVE:
        case ICC_PRESENT_INACTIVE:
            return cardState <= SCARD_ABSENT ? SCARD_PRESENT : cardState;
        case ICC_NOT_PRESENT:
            return SCARD_ABSENT;
        default:
            return SCARD_UNKNOWN;
    }
}

BOOL StopRequested(const CcidSlot* slot) {
    return ReadSharedDword(&slot->stopTracking) != FALSE;
}

USB_TRANSFER IssueInterruptTransfer(CcidSlot* slot, BYTE* buffer) {
    ResetEvent(slot->interruptEvent);
    return slot->usbFuncs->lpIssueInterruptTransfer(slot->interruptPipe, InterruptComplete, slot,
                                                    INTERRUPT_TRANSFER_FLAGS, INTERRUPT_TRANSFER_LENGTH, buffer, 0);
}

// A transfer that ended: a notification when its status can be read, at least two bytes arrived
// and the first is the NotifySlotChange type. Anything else is passed over, as is the USB error.
void ReadNotification(ReaderContext* instance, USB_TRANSFER transfer, const BYTE* buffer) {
    DWORD transferred = 0;
    DWORD usbError = USB_NO_ERROR;
    if (!instance->slot->usbFuncs->lpGetTransferStatus(transfer, &transferred, &usbError)) {
        return;
    }
    if (transferred < NOTIFY_SLOT_CHANGE_MIN_LENGTH || buffer[OFFSET_MESSAGE_TYPE] != NOTIFY_SLOT_CHANGE) {
        return;
    }
    HandleSlotNotification(instance, buffer[OFFSET_SLOT_ICC_STATE]);
}

}  // namespace

BOOL TracksSlot(const CcidSlot* slot) {
    return slot->slotIndex < TRACKED_SLOT_BITS && (modelProfile.trackedSlots >> slot->slotIndex & 1) != 0;
}

DWORD WINAPI CardTrackingThread(LPVOID parameter) {
    ReaderContext* instance = static_cast<ReaderContext*>(parameter);
    CcidSlot* slot = instance->slot;
    BYTE buffer[INTERRUPT_TRANSFER_LENGTH];
    USB_TRANSFER transfer = NULL;
    DWORD lastWait = WAIT_OBJECT_0;

    while (!StopRequested(slot)) {
        // After a time-out the transfer is still in flight: the pass only waits for it again.
        if (lastWait != WAIT_TIMEOUT) {
            transfer = IssueInterruptTransfer(slot, buffer);
            if (transfer == NULL) {
                continue;  // an unplugged reader: tried again until the stop request comes
            }
        }
        lastWait = WaitForSingleObject(slot->interruptEvent, TRACKING_WAIT_MS);
        if (SynchronisesSlotStates()) {
            SynchroniseSlotState(instance);
        }
        if (lastWait == WAIT_OBJECT_0) {
            ReadNotification(instance, transfer, buffer);
        }
        if (lastWait != WAIT_TIMEOUT) {
            slot->usbFuncs->lpCloseTransfer(transfer);
            transfer = NULL;
        }
    }
    if (transfer != NULL) {
        slot->usbFuncs->lpCloseTransfer(transfer);
    }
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

DWORD InterruptComplete(LPVOID parameter) {
    SetEvent(static_cast<CcidSlot*>(parameter)->interruptEvent);
    return 0;
}
