// The pieces of the request entry that live in their own files: the card wait, the attribute
// requests and the check of an output buffer that they share.
#pragma once

#include "byte_order.h"
#include "reader_context.h"

// Serves IOCTL_SMARTCARD_IS_PRESENT / IOCTL_SMARTCARD_IS_ABSENT with requestLock held. Sets
// *lockReleased when a resume from suspend ended the wait: the lock then stays released until the
// request returns.
NTSTATUS CardWait(ReaderContext* context, DWORD ioControlCode, bool* lockReleased);

// IOCTL_SMARTCARD_GET_ATTRIBUTE and IOCTL_SMARTCARD_SET_ATTRIBUTE for the tag in ioRequest.minorCode.
NTSTATUS GetAttribute(ReaderContext* context);
NTSTATUS SetAttribute(ReaderContext* context);

// True when the request brought an output buffer of at least `size` bytes.
inline bool OutputHasRoom(const IoRequest& request, DWORD size) {
    return request.outputBuffer != nullptr && request.outputLength >= size;
}
