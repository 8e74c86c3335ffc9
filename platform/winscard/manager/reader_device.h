// Requests to a reader's stream device ("SCRn:"), as the smart-card device interface defines
// them. Each answers true on success; on failure `error` holds the system error the device left.
#pragma once

#include <vector>

#include "pcsc_beside_platform.h"

namespace ceplatform {

// The card-wait controls of the platform's smart-card drivers: clear a pending change before a
// wait, and end a wait in progress.
constexpr DWORD kIoctlCancelCardWait = 0x310040;
constexpr DWORD kIoctlResetCardWait = 0x310044;

// Room for the longest ATR (ISO 7816-3: TS and 32 more bytes) and some to spare.
constexpr DWORD kAtrRoom = 36;

// The driver's card state (SCARD_ABSENT ... SCARD_SPECIFIC of winsmcrd.h).
bool ReadCardState(HANDLE device, DWORD* state, DWORD* error);
// SCARD_COLD_RESET or SCARD_WARM_RESET: the ATR comes back; SCARD_POWER_DOWN: none.
bool PowerCard(HANDLE device, DWORD operation, std::vector<BYTE>* atr, DWORD* error);
// Selects one of the preferred protocols (T=0, T=1 bits).
bool SelectProtocol(HANDLE device, DWORD preferred, DWORD* error);
// The protocol in use, from the current-protocol attribute.
bool ReadActiveProtocol(HANDLE device, DWORD* protocol, DWORD* error);
// Sends the 8-byte SCARD_IO_REQUEST header and the command; `response` gets what follows the
// header of the answer, at most `responseRoom` bytes.
bool TransmitApdu(HANDLE device, DWORD protocol, const BYTE* command, DWORD commandLength, DWORD responseRoom,
                  std::vector<BYTE>* response, DWORD* error);
// IOCTL_SMARTCARD_IS_PRESENT or IOCTL_SMARTCARD_IS_ABSENT after the wait's pending change is
// cleared: returns when the card is in or out, or when the wait is cancelled.
bool WaitForCard(HANDLE device, bool present, DWORD* error);
void CancelCardWait(HANDLE device);

// Any request, as the caller gives it; `returned` gets the bytes the driver wrote to `output`.
bool ControlDevice(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                   DWORD* returned, DWORD* error);

// The device has gone (deactivated, closed, or its driver no longer takes requests).
bool IsDeviceGone(DWORD error);

}  // namespace ceplatform
