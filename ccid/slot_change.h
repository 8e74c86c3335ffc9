// Card insertion and removal as the reader reports them: RDR_to_PC_NotifySlotChange messages on
// the interrupt-in pipe. The card-tracking thread keeps one interrupt transfer in flight through
// CcidWaitSlotChange and sees only the decoded slot bits.
#pragma once

#include "slot.h"

// Length of every interrupt-in transfer.
const DWORD CCID_INTERRUPT_TRANSFER_LENGTH = 64;

// bmSlotICCState decoded: bit n of each mask stands for slot n.
struct CcidSlotChange {
    DWORD cardPresent;  // a card is in the slot
    DWORD changed;      // the slot changed since the last notification
};

// The interrupt transfer that one reader of slot changes keeps in flight between its waits.
// Zero-filled before the first wait.
struct CcidInterruptRead {
    USB_TRANSFER transfer;
    BYTE buffer[CCID_INTERRUPT_TRANSFER_LENGTH];
};

// Decodes a message read from the interrupt-in pipe. STATUS_SUCCESS for a RDR_to_PC_NotifySlotChange
// of at least 2 bytes; STATUS_DEVICE_PROTOCOL_ERROR for anything else (*change untouched).
NTSTATUS CcidDecodeSlotChange(const BYTE* message, DWORD length, CcidSlotChange* change);

// Waits up to waitMs for the next slot change on the slot's interrupt pipe, issuing an interrupt
// transfer first unless one is still in flight from an earlier wait that timed out.
//   STATUS_SUCCESS: a notification arrived; *change holds it.
//   STATUS_IO_TIMEOUT: nothing arrived; the transfer stays in flight for the next wait.
//   STATUS_UNSUCCESSFUL: no transfer could be issued (a reader being unplugged); the call waited
//                        up to waitMs before it returned (unless CcidWakeSlotChangeWait ended it).
//   STATUS_DEVICE_PROTOCOL_ERROR: the transfer ended (or the wait failed) without a notification;
//                                 after a USB error, a status that cannot be read or a failed wait
//                                 the call waited up to waitMs more before it returned.
// Every transfer that ended is closed before the call returns.
NTSTATUS CcidWaitSlotChange(CcidSlot* slot, CcidInterruptRead* read, DWORD waitMs, CcidSlotChange* change);
// Closes the transfer still in flight, if any (the reader of slot changes stops).
void CcidEndSlotChanges(CcidSlot* slot, CcidInterruptRead* read);
// Ends a wait of CcidWaitSlotChange at once, for a reader of slot changes that is told to stop.
void CcidWakeSlotChangeWait(CcidSlot* slot);
// Completion routine of an interrupt transfer; its parameter is the CcidSlot.
DWORD CcidInterruptComplete(LPVOID parameter);
