// The resource manager sees both sides: the CE types and the smart-card device interface of the
// drivers below it, and the PC/SC application interface above it. This header brings them together
// (the application interface in its form beside the platform's types) and names the application's
// values of the names that the two interfaces both define.
#pragma once

#define WINSCARD_BESIDE_PLATFORM_TYPES
#include "windows.h"
#include "winsmcrd.h"
#include "winscard.h"

namespace ceplatform {

// Card-state bits of SCardStatus.
constexpr PCSC_DWORD kPcscCardAbsent = 0x0002;
constexpr PCSC_DWORD kPcscCardPresent = 0x0004;
constexpr PCSC_DWORD kPcscCardSwallowed = 0x0008;
constexpr PCSC_DWORD kPcscCardPowered = 0x0010;
constexpr PCSC_DWORD kPcscCardNegotiable = 0x0020;
constexpr PCSC_DWORD kPcscCardSpecific = 0x0040;

// The protocols the platform's readers carry; T=0 and T=1 have the same bits on both sides.
constexpr PCSC_DWORD kPcscProtocolT0 = SCARD_PROTOCOL_T0;
constexpr PCSC_DWORD kPcscProtocolT1 = SCARD_PROTOCOL_T1;
constexpr PCSC_DWORD kPcscProtocolRaw = 0x0004;
constexpr PCSC_DWORD kPcscProtocolsCarried = kPcscProtocolT0 | kPcscProtocolT1;

constexpr PCSC_DWORD kPcscInfinite = 0xFFFFFFFF;

// SCARD_ATTR_DEVICE_FRIENDLY_NAME_A and _W: the reader's display name, which the resource manager
// answers itself.
constexpr PCSC_DWORD kPcscAttrFriendlyNameA = 0x7FFF0003;
constexpr PCSC_DWORD kPcscAttrFriendlyNameW = 0x7FFF0005;

}  // namespace ceplatform
