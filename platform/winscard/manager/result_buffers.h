// Handing a result of a known size to the caller the way the PC/SC calls do: the size alone when
// there is no buffer, SCARD_E_INSUFFICIENT_BUFFER (with the size needed) when the buffer is short,
// and with SCARD_AUTOALLOCATE a block the call allocates, released by SCardFreeMemory.
#pragma once

#include "pcsc_beside_platform.h"

namespace ceplatform {

// `count` elements of `elementSize` bytes; `*length` counts elements both ways. With an
// allocating length `buffer` is where the block's address goes.
PCSC_LONG DeliverResult(const void* data, PCSC_DWORD count, PCSC_DWORD elementSize, void* buffer, PCSC_DWORD* length);
// Releases a block DeliverResult allocated; null is accepted.
void ReleaseResult(const void* block);

}  // namespace ceplatform
