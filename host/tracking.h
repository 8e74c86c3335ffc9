// Card tracking: the card-tracking thread that reads RDR_to_PC_NotifySlotChange messages from the
// interrupt pipe and keeps readerCaps.cardState up to date, and the slot-status query that sets
// the first card state of an instance.
#pragma once

#include "slot.h"

// RDR_to_PC_NotifySlotChange: message type, then bmSlotICCState.
const BYTE NOTIFY_SLOT_CHANGE = 0x50;
const DWORD NOTIFY_SLOT_CHANGE_MIN_LENGTH = 2;

// ---- tracking.cpp ------------------------------------------------------------------------------
// Whether this build starts a card-tracking thread for the slot.
BOOL TracksSlot(const CcidSlot* slot);
// The thread procedure; its argument is the instance (ReaderContext).
DWORD WINAPI CardTrackingThread(LPVOID parameter);
// Reads the slot status into cardState and signals a card change; the query's status.
NTSTATUS RefreshCardState(ReaderContext* instance);
// The cardTracking reader operation: the dispatcher waits for the thread's signal.
NTSTATUS ReaderCardTracking(ReaderContext* instance);
// Completion routine of the interrupt transfer; its argument is the CcidSlot.
DWORD InterruptComplete(LPVOID parameter);

// ---- slot_notification.cpp -----------------------------------------------------------------------
// Applies one received notification to the instance, as the build's profile reads it.
void HandleSlotNotification(ReaderContext* instance, BYTE slotIccState);
// Two slots on one interrupt pipe: brings the instance up to the state that the other slot's
// thread last saw reported for it.
void SynchroniseSlotState(ReaderContext* instance);
// Whether this build's threads run SynchroniseSlotState on every pass.
BOOL SynchronisesSlotStates(void);
// Records the card state that the slot-status query found as the slot's last reported state.
void SeedLastSlotState(ReaderContext* instance);
