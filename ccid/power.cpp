// Card power: power-down, cold and warm reset, and the hand-over of the ATR to the requester and
// to the ATR parser.
#include <cstring>

#include "atr.h"
#include "reader_operations.h"
#include "slot.h"
#include "transport.h"

namespace {

void ForgetAtr(ReaderContext* context) {
    memset(context->cardCaps.atr, 0, sizeof(context->cardCaps.atr));
    context->cardCaps.atrLength = 0;
    context->cardCaps.activeProtocol = 0;
}

NTSTATUS PowerDown(ReaderContext* context) {
    NTSTATUS status = CcidPowerOff(context->slot);
    if (status == STATUS_SUCCESS) {
        context->readerCaps.cardState = SCARD_PRESENT;
    }
    return status;
}

DWORD CardStateLocked(ReaderContext* context) {
    EnterCriticalSection(&context->sync->requestLock);
    DWORD state = context->readerCaps.cardState;
    LeaveCriticalSection(&context->sync->requestLock);
    return state;
}

// A card in specific mode is ready for exchanges once the reader holds its parameters; the reader's
// answer does not decide the reset, the card has already answered.
void LoadSpecificModeParameters(ReaderContext* context) {
    if (CardStateLocked(context) == SCARD_SPECIFIC) {
        (void)CcidSetParameters(context);
    }
}

void StoreAtr(ReaderContext* context, const UCHAR* atr, DWORD atrLength) {
    memcpy(context->cardCaps.atr, atr, atrLength);
    context->cardCaps.atrLength = static_cast<UCHAR>(atrLength);
}

// Hands the ATR to the requester when it fits; reports whether it did.
bool CopyAtrToOutput(ReaderContext* context, const UCHAR* atr, DWORD atrLength) {
    IoRequest& request = context->ioRequest;
    if (request.outputBuffer == nullptr || atrLength > request.outputLength) {
        return false;
    }
    memcpy(request.outputBuffer, atr, atrLength);
    ReaderSetBytesReturned(context, atrLength);
    return true;
}

NTSTATUS PowerUp(ReaderContext* context, bool warm, UCHAR atr[MAX_ATR_LENGTH], DWORD* atrLength) {
    bool cardPowered = context->readerCaps.cardState >= SCARD_POWERED;
    *atrLength = MAX_ATR_LENGTH;
    return CcidPowerOn(context->slot, (warm && cardPowered) ? TRUE : FALSE, atr, atrLength);
}

NTSTATUS EvaluateAtr(ReaderContext* context, const UCHAR* atr, DWORD atrLength) {
    StoreAtr(context, atr, atrLength);
    NTSTATUS status = ParseAtr(context);
    LoadSpecificModeParameters(context);
    return status;
}

}  // namespace

NTSTATUS ReaderColdReset(ReaderContext* context) {
    ForgetAtr(context);
    UCHAR atr[MAX_ATR_LENGTH];
    DWORD atrLength = 0;
    NTSTATUS status = PowerUp(context, false, atr, &atrLength);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return EvaluateAtr(context, atr, atrLength);
}

NTSTATUS ReaderPower(ReaderContext* context) {
    DWORD operation = context->ioRequest.minorCode;
    ForgetAtr(context);
    if (operation == SCARD_POWER_DOWN) {
        return PowerDown(context);
    }
    if (operation != SCARD_COLD_RESET && operation != SCARD_WARM_RESET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    UCHAR atr[MAX_ATR_LENGTH];
    DWORD atrLength = 0;
    NTSTATUS status = PowerUp(context, operation == SCARD_WARM_RESET, atr, &atrLength);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    bool handedOut = CopyAtrToOutput(context, atr, atrLength);
    status = EvaluateAtr(context, atr, atrLength);
    // A caller is never told of success without the ATR it asked for; the card is reset and its
    // ATR evaluated all the same.
    return handedOut ? status : STATUS_BUFFER_TOO_SMALL;
}
