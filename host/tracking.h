// Card tracking: the card-tracking thread that follows the reader's slot-change notifications and
// keeps readerCaps.cardState up to date, and the slot-status query that sets the first card state
// of an instance.
#pragma once

#include "instance_record.h"
#include "slot_change.h"

// ---- tracking.cpp ------------------------------------------------------------------------------
// Whether this build starts a card-tracking thread for the instance's slot.
BOOL TracksSlot(const ReaderContext* instance);
// The thread procedure; its argument is the instance (ReaderContext).
DWORD WINAPI CardTrackingThread(LPVOID parameter);
// Reads the slot status into cardState and signals a card change; the query's status.
NTSTATUS RefreshCardState(ReaderContext* instance);
// The cardTracking reader operation: the dispatcher waits for the thread's signal.
NTSTATUS ReaderCardTracking(ReaderContext* instance);

// ---- slot_notification.cpp -----------------------------------------------------------------------
// Applies one slot change reported by the reader to the instance, as the build's profile reads it.
void HandleSlotNotification(ReaderContext* instance, const CcidSlotChange& change);
// Two slots on one interrupt pipe: brings the instance up to the state that the other slot's
// thread last saw reported for it.
void SynchroniseSlotState(ReaderContext* instance);
// Whether this build's threads run SynchroniseSlotState on every pass.
BOOL SynchronisesSlotStates(void);
// Records the card state that the slot-status query found as the slot's last reported state.
void SeedLastSlotState(ReaderContext* instance);
