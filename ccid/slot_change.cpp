// RDR_to_PC_NotifySlotChange on the interrupt-in pipe: bMessageType 0x50, then bmSlotICCState with
// two bits per slot (slot 0 in bits 0 and 1): the low bit tells that a card is present, the high
// bit that the slot changed.
#include "slot_change.h"

#include <ntstatus.h>

#include "message.h"

namespace {

const BYTE RDR_TO_PC_NOTIFY_SLOT_CHANGE = 0x50;
const DWORD OFFSET_SLOT_ICC_STATE = 1;
const DWORD MIN_NOTIFY_LENGTH = OFFSET_SLOT_ICC_STATE + 1;
const DWORD SLOTS_PER_STATE_BYTE = 4;
const DWORD BITS_PER_SLOT = 2;
const BYTE SLOT_CARD_PRESENT = 0x01;
const BYTE SLOT_CHANGED = 0x02;
// The slot masks have one bit per slot.
const DWORD MAX_DECODED_SLOTS = 32;

void DecodeStateByte(BYTE state, DWORD firstSlot, CcidSlotChange* change) {
    for (DWORD i = 0; i < SLOTS_PER_STATE_BYTE; ++i) {
        const BYTE bits = static_cast<BYTE>(state >> (i * BITS_PER_SLOT));
        const DWORD slotBit = 1u << (firstSlot + i);
        if (bits & SLOT_CARD_PRESENT) {
            change->cardPresent |= slotBit;
        }
        if (bits & SLOT_CHANGED) {
            change->changed |= slotBit;
        }
    }
}

USB_TRANSFER IssueInterruptTransfer(CcidSlot* slot, CcidInterruptRead* read) {
    ResetEvent(slot->interruptEvent);
    return slot->usbFuncs->lpIssueInterruptTransfer(slot->interruptPipe, CcidInterruptComplete, slot,
                                                    CCID_IN_TRANSFER_FLAGS, CCID_INTERRUPT_TRANSFER_LENGTH,
                                                    read->buffer, 0);
}

// A transfer that ended: a notification when its status can be read and the bytes decode as one.
// *failed tells whether the transfer ended in a USB error or its status could not be read; the
// bytes it moved are decoded all the same.
NTSTATUS ReadEndedTransfer(const CcidSlot* slot, const CcidInterruptRead* read, CcidSlotChange* change, bool* failed) {
    DWORD transferred = 0;
    DWORD usbError = USB_NO_ERROR;
    if (!slot->usbFuncs->lpGetTransferStatus(read->transfer, &transferred, &usbError)) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    *failed = usbError != USB_NO_ERROR;
    if (transferred > CCID_INTERRUPT_TRANSFER_LENGTH) {
        transferred = CCID_INTERRUPT_TRANSFER_LENGTH;
    }
    return CcidDecodeSlotChange(read->buffer, transferred, change);
}

}  // namespace

NTSTATUS CcidDecodeSlotChange(const BYTE* message, DWORD length, CcidSlotChange* change) {
    if (length < MIN_NOTIFY_LENGTH || message[CCID_OFFSET_MESSAGE_TYPE] != RDR_TO_PC_NOTIFY_SLOT_CHANGE) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    CcidSlotChange decoded = {};
    const DWORD stateBytes = length - OFFSET_SLOT_ICC_STATE;
    for (DWORD i = 0; i < stateBytes && i * SLOTS_PER_STATE_BYTE < MAX_DECODED_SLOTS; ++i) {
        DecodeStateByte(message[OFFSET_SLOT_ICC_STATE + i], i * SLOTS_PER_STATE_BYTE, &decoded);
    }
    *change = decoded;
    return STATUS_SUCCESS;
}

NTSTATUS CcidWaitSlotChange(CcidSlot* slot, CcidInterruptRead* read, DWORD waitMs, CcidSlotChange* change) {
    if (read->transfer == NULL) {
        read->transfer = IssueInterruptTransfer(slot, read);
        if (read->transfer == NULL) {
            // Tried again on the next pass, after one wait: retrying at once would spin while an
            // unplugged reader waits for its instances to be torn down, starving that very work.
            WaitForSingleObject(slot->interruptEvent, waitMs);
            return STATUS_UNSUCCESSFUL;
        }
    }
    const DWORD wait = WaitForSingleObject(slot->interruptEvent, waitMs);
    if (wait == WAIT_TIMEOUT) {
        return STATUS_IO_TIMEOUT;
    }
    NTSTATUS status = STATUS_DEVICE_PROTOCOL_ERROR;
    bool failed = true;
    if (wait == WAIT_OBJECT_0) {
        status = ReadEndedTransfer(slot, read, change, &failed);
    }
    CcidEndSlotChanges(slot, read);
    if (failed && status != STATUS_SUCCESS) {
        // A transfer that ends at once in an error (a halted endpoint) would be issued again at
        // once, pass after pass: wait one pass first, as after a refused issue.
        WaitForSingleObject(slot->interruptEvent, waitMs);
    }
    return status;
}

void CcidEndSlotChanges(CcidSlot* slot, CcidInterruptRead* read) {
    if (read->transfer != NULL) {
        slot->usbFuncs->lpCloseTransfer(read->transfer);
        read->transfer = NULL;
    }
}

void CcidWakeSlotChangeWait(CcidSlot* slot) {
    SetEvent(slot->interruptEvent);
}

DWORD CcidInterruptComplete(LPVOID parameter) {
    SetEvent(static_cast<CcidSlot*>(parameter)->interruptEvent);
    return 0;
}
