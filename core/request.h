// The one door of every smart-card I/O control request into a reader slot.
#pragma once

#include "reader_context.h"

// Ends a waiting IS_PRESENT/IS_ABSENT request with STATUS_CANCELLED.
const DWORD IOCTL_CANCEL_CARD_WAIT = 0x310040;
// Clears both card-wait events.
const DWORD IOCTL_RESET_CARD_WAIT = 0x310044;
// Control codes with this bit set belong to the vendor's function range.
const DWORD VENDOR_CONTROL_CODE_BIT = 0x2000;

NTSTATUS ReaderRequest(ReaderContext* context, DWORD ioControlCode, PUCHAR inputBuffer, DWORD inputLength,
                       PUCHAR outputBuffer, DWORD outputLength, DWORD* bytesReturned);
NTSTATUS DispatchRequest(ReaderContext* context);
DWORD StatusToSystemError(NTSTATUS status);
