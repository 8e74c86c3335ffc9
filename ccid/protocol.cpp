// Protocol selection for a powered card: T=0 or T=1, the ISO 7816-3 PPS exchange when the reader
// leaves it to the host, and the card's parameters loaded into the reader with
// PC_to_RDR_SetParameters.
#include <cstring>

#include "atr.h"
#include "reader_operations.h"
#include "request_handlers.h"
#include "slot.h"
#include "transport.h"

namespace {

const UCHAR PPSS = 0xFF;
// Room for the card's answer to a PPS request; only its first four bytes are compared.
const DWORD PPS_ANSWER_ROOM = 64;
// A card answers a PPS request only once after a reset, so a repeated mismatch at the default rate
// does not heal: give up after this many attempts at that rate.
const DWORD MAX_DEFAULT_RATE_ATTEMPTS = 3;

// bmTCCKST: bit 4 is set for T=1, bit 1 marks the inverse convention, bit 0 the CRC.
const UCHAR TCCKS_T1 = 0x10;
const UCHAR TCCKS_INVERSE_CONVENTION = 0x02;
const UCHAR TCCKS_CRC = 0x01;
const UCHAR DEFAULT_IFSC = 32;

UCHAR FindexDindex(const CardCapabilities& caps) {
    return static_cast<UCHAR>((caps.ptsFl << 4) | (caps.ptsDl & 0x0F));
}

UCHAR ConventionBits(const CardCapabilities& caps) {
    return caps.inverseConvention ? TCCKS_INVERSE_CONVENTION : 0;
}

// The selected protocol (0 after a failure) goes back as a 32-bit value.
void ReportProtocol(ReaderContext* context, DWORD protocol, DWORD bytesReturned) {
    if (OutputHasRoom(context->ioRequest, sizeof(DWORD))) {
        StoreLittleEndian32(context->ioRequest.outputBuffer, protocol);
    }
    ReaderSetBytesReturned(context, bytesReturned);
}

// T=1 wins when both are asked for and the card offers it.
UCHAR ChooseProtocol(ReaderContext* context, DWORD requested) {
    CardCapabilities& caps = context->cardCaps;
    if ((requested & SCARD_PROTOCOL_T1) && (caps.offeredProtocols & SCARD_PROTOCOL_T1)) {
        caps.activeProtocol = SCARD_PROTOCOL_T1;
        return PPS0_T1;
    }
    caps.activeProtocol = SCARD_PROTOCOL_T0;
    return PPS0_T0;
}

// STATUS_SUCCESS when the card echoes the request, STATUS_PENDING when it answers otherwise, or the
// failure of the exchange.
NTSTATUS ExchangePps(ReaderContext* context, UCHAR pps0, DWORD features) {
    UCHAR request[PPS_REQUEST_LENGTH];
    BuildPpsRequest(pps0, context->cardCaps.ptsFl, context->cardCaps.ptsDl, request);
    // At TPDU level the reader moves the request to the card as it stands, so it goes out in the
    // card's convention like every other character; the echo comes back in the same form. At the
    // APDU levels the reader converts the line itself.
    if (context->cardCaps.inverseConvention == 1 && (features & CCID_FEATURE_TPDU_LEVEL)) {
        InvertConvention(request, PPS_REQUEST_LENGTH);
    }
    NTSTATUS status = CcidSendXfrBlock(context->slot, request, PPS_REQUEST_LENGTH, 0);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    UCHAR answer[PPS_ANSWER_ROOM];
    DWORD answerLength = PPS_ANSWER_ROOM;
    status = CcidReceiveDataBlock(context->slot, answer, &answerLength, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    bool accepted = answerLength >= PPS_REQUEST_LENGTH && memcmp(answer, request, PPS_REQUEST_LENGTH) == 0;
    return accepted ? STATUS_SUCCESS : STATUS_PENDING;
}

// One attempt with the rate the parser prepared: PPS unless the reader does it, then the reader's
// parameters. STATUS_PENDING when the card refused the PPS.
NTSTATUS AttemptProtocol(ReaderContext* context, DWORD requested, DWORD features) {
    UCHAR pps0 = ChooseProtocol(context, requested);
    if (features & CCID_FEATURE_AUTO_PARAMETERS) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!(features & CCID_FEATURE_AUTO_PPS)) {
        status = ExchangePps(context, pps0, features);
    }
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = CcidSetParameters(context);
    if (status == STATUS_SUCCESS) {
        context->cardCaps.fl = context->cardCaps.ptsFl;
        context->cardCaps.dl = context->cardCaps.ptsDl;
    }
    return status;
}

// After a failed attempt at the card's own rate the card is reset and tried again at the default
// rate (the parser then proposes FI = DI = 1).
NTSTATUS FallBackToDefaultRate(ReaderContext* context) {
    context->cardCaps.ptsType = 0;
    return ReaderColdReset(context) == STATUS_SUCCESS ? STATUS_PENDING : STATUS_DEVICE_PROTOCOL_ERROR;
}

NTSTATUS NegotiateProtocol(ReaderContext* context, DWORD requested, DWORD features) {
    DWORD defaultRateAttempts = 0;
    for (;;) {
        NTSTATUS status = AttemptProtocol(context, requested, features);
        if (status == STATUS_SUCCESS) {
            return status;
        }
        if (context->cardCaps.ptsType != 0) {
            status = FallBackToDefaultRate(context);
        } else if (status == STATUS_PENDING && ++defaultRateAttempts >= MAX_DEFAULT_RATE_ATTEMPTS) {
            status = STATUS_DEVICE_PROTOCOL_ERROR;
        }
        if (status != STATUS_PENDING) {
            return status;
        }
    }
}

}  // namespace

void BuildPpsRequest(UCHAR pps0, UCHAR fl, UCHAR dl, UCHAR request[PPS_REQUEST_LENGTH]) {
    request[0] = PPSS;
    request[1] = pps0;
    request[2] = static_cast<UCHAR>((fl << 4) | (dl & 0x0F));
    request[3] = static_cast<UCHAR>(request[0] ^ request[1] ^ request[2]);
}

DWORD BuildSetParametersPayload(const ReaderContext* context, UCHAR payload[SET_PARAMETERS_MAX_LENGTH]) {
    const CardCapabilities& caps = context->cardCaps;
    payload[0] = FindexDindex(caps);
    payload[2] = caps.extraGuardTime;
    payload[4] = 0;  // bClockStop: the clock is never stopped
    if (caps.activeProtocol == SCARD_PROTOCOL_T0) {
        payload[1] = ConventionBits(caps);
        payload[3] = caps.waitingInteger;
        return SET_PARAMETERS_T0_LENGTH;
    }
    if (caps.activeProtocol == SCARD_PROTOCOL_T1) {
        payload[1] = static_cast<UCHAR>(TCCKS_T1 | ConventionBits(caps) | (caps.edc & TCCKS_CRC));
        payload[3] = static_cast<UCHAR>((caps.bwi << 4) | (caps.cwi & 0x0F));
        payload[5] = (caps.ifsc == 0 || caps.ifsc == 0xFF) ? DEFAULT_IFSC : caps.ifsc;
        payload[6] = 0;  // bNadValue
        return SET_PARAMETERS_T1_LENGTH;
    }
    return 0;
}

NTSTATUS ReaderSetProtocol(ReaderContext* context) {
    DWORD features = context->slot->descriptor.features;
    DWORD requested = context->ioRequest.minorCode;
    CardCapabilities& caps = context->cardCaps;
    NTSTATUS status = STATUS_PENDING;
    if (context->readerCaps.cardState == SCARD_SPECIFIC && (caps.activeProtocol & requested) != 0) {
        status = STATUS_SUCCESS;
    }
    if ((requested & caps.offeredProtocols) == 0 || (requested & context->readerCaps.supportedProtocols) == 0) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    if (status == STATUS_PENDING) {
        status = NegotiateProtocol(context, requested, features);
    }
    if (status != STATUS_SUCCESS) {
        caps.activeProtocol = 0;
        ReportProtocol(context, 0, 0);
        return status;
    }
    context->readerCaps.cardState = SCARD_SPECIFIC;
    ReportProtocol(context, caps.activeProtocol, sizeof(DWORD));
    return STATUS_SUCCESS;
}
