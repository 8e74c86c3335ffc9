// The reader operations of a CCID slot that the request layer reaches through ReaderCallbacks:
// card power, protocol selection (PPS and SetParameters), APDU transmission at the reader's
// exchange level, and the vendor control codes.
#pragma once

#include "reader_context.h"

// ---- Card power and protocol selection (power.cpp, protocol.cpp) --------------------------------
// Powers the card down, or resets it cold or warm; hands the ATR to the requester and the parser.
NTSTATUS ReaderPower(ReaderContext* context);
// Selects T=0 or T=1, with a PPS exchange unless the reader negotiates by itself, and loads the
// card's parameters into the reader.
NTSTATUS ReaderSetProtocol(ReaderContext* context);
// The cold reset behind ReaderPower without the hand-over to the requester: power off, pause,
// power on, ATR stored and evaluated. Protocol selection falls back to the default rate with it.
NTSTATUS ReaderColdReset(ReaderContext* context);

// ISO 7816-3 PPS request: PPSS, PPS0, PPS1, PCK.
const DWORD PPS_REQUEST_LENGTH = 4;
// PPS0 with PPS1 present, for T=0 and for T=1.
const UCHAR PPS0_T0 = 0x10;
const UCHAR PPS0_T1 = 0x11;
void BuildPpsRequest(UCHAR pps0, UCHAR fl, UCHAR dl, UCHAR request[PPS_REQUEST_LENGTH]);

// CCID protocol data structure of PC_to_RDR_SetParameters: 5 bytes for T=0, 7 for T=1.
const DWORD SET_PARAMETERS_T0_LENGTH = 5;
const DWORD SET_PARAMETERS_T1_LENGTH = 7;
const DWORD SET_PARAMETERS_MAX_LENGTH = SET_PARAMETERS_T1_LENGTH;
// Fills the structure for the context's activeProtocol and returns its length, or 0 when the
// active protocol is neither T=0 nor T=1.
DWORD BuildSetParametersPayload(const ReaderContext* context, UCHAR payload[SET_PARAMETERS_MAX_LENGTH]);

// ---- Data exchange (exchange.cpp) -----------------------------------------------------------------
// Carries one command APDU to the card and its response back, on the path the reader's exchange
// level (and, at TPDU level, the active protocol) calls for.
NTSTATUS ReaderTransmit(ReaderContext* context);
NTSTATUS TransmitT0(ReaderContext* context);
NTSTATUS TransmitT1(ReaderContext* context);
NTSTATUS TransmitShortApdu(ReaderContext* context);
NTSTATUS TransmitExtendedApdu(ReaderContext* context);

// ---- Vendor control codes (vendor.cpp) ------------------------------------------------------------
// SCARD_CTL_CODE(3500): the input goes to the reader in PC_to_RDR_Escape, its answer comes back.
const DWORD IOCTL_VENDOR_ESCAPE = 0x3136B0;
NTSTATUS ReaderVendorRequest(ReaderContext* context);

// The requester's count of bytes returned, when it gave one.
inline void ReaderSetBytesReturned(ReaderContext* context, DWORD count) {
    if (context->ioRequest.bytesReturned != nullptr) {
        *context->ioRequest.bytesReturned = count;
    }
}
