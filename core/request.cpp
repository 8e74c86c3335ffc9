// The request entry of a reader slot: every smart-card I/O control request passes through
// ReaderRequest, which serialises it on the context's requestLock and hands it to the dispatcher.
// The dispatcher checks the card state and the caller's buffers for each control code and calls
// the reader operations of ReaderCallbacks for whatever needs the reader.
#include "request.h"

#include "atr.h"
#include "request_handlers.h"

namespace {

// Room for the longest ATR a reset can return (ISO 7816-3: TS + 32 further characters).
const DWORD POWER_ATR_ROOM = 33;
const DWORD DWORD_SIZE = sizeof(DWORD);
const DWORD ASYNC_PROTOCOLS = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// ptsType values: how the ATR evaluation chooses the rate for the PPS.
const UCHAR PTS_DEFAULT_RATE = 0;
const UCHAR PTS_CARD_RATE = 1;

void FillIoRequest(ReaderContext* context, DWORD ioControlCode, PUCHAR inputBuffer, DWORD inputLength,
                   PUCHAR outputBuffer, DWORD outputLength, DWORD* bytesReturned) {
    IoRequest& request = context->ioRequest;
    request.ioControlCode = ioControlCode;
    request.inputBuffer = inputBuffer;
    request.inputLength = inputBuffer != nullptr ? inputLength : 0;
    request.minorCode = request.inputLength >= DWORD_SIZE ? LoadLittleEndian32(inputBuffer) : 0;
    request.outputBuffer = outputBuffer;
    request.outputLength = outputBuffer != nullptr ? outputLength : 0;
    request.bytesReturned = bytesReturned;
}

NTSTATUS CallOptional(ReaderOperation operation, ReaderContext* context) {
    return operation != nullptr ? operation(context) : STATUS_NOT_SUPPORTED;
}

bool CardAbsent(const ReaderContext& context) {
    return context.readerCaps.cardState <= SCARD_ABSENT;
}

NTSTATUS Power(ReaderContext* context) {
    if (context->callbacks.power == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (CardAbsent(*context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Cleared before the operation is checked: whatever the outcome, the old card is forgotten.
    ClearCardCapabilities(context);
    const DWORD operation = context->ioRequest.minorCode;
    if (operation == SCARD_COLD_RESET || operation == SCARD_WARM_RESET) {
        if (!OutputHasRoom(context->ioRequest, POWER_ATR_ROOM)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
    } else if (operation != SCARD_POWER_DOWN) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return context->callbacks.power(context);
}

NTSTATUS Transmit(ReaderContext* context) {
    if (context->callbacks.transmit == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (context->readerCaps.cardState != SCARD_SPECIFIC) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const IoRequest& request = context->ioRequest;
    if (request.inputLength < IO_REQUEST_HEADER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (LoadLittleEndian32(request.inputBuffer) != context->cardCaps.activeProtocol) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Every exchange path writes the response header first; an output that cannot hold it is
    // refused before the card is spoken to.
    if (!OutputHasRoom(request, IO_REQUEST_HEADER_SIZE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    context->sendLength = 0;
    return context->callbacks.transmit(context);
}

// Evaluates the stored ATR again for the requested rate; an ATR that is not an ISO 7816-3
// asynchronous one, or a request for neither T=0 nor T=1, goes to the reader's fallback.
NTSTATUS EvaluateAtrForProtocol(ReaderContext* context) {
    const DWORD requested = context->ioRequest.minorCode;
    NTSTATUS status = STATUS_UNRECOGNIZED_MEDIA;
    if ((requested & ASYNC_PROTOCOLS) != 0) {
        const bool defaultRate = (requested & SCARD_PROTOCOL_DEFAULT) != 0;
        context->cardCaps.ptsType = defaultRate ? PTS_DEFAULT_RATE : PTS_CARD_RATE;
        status = ParseAtr(context);
    }
    if (status == STATUS_UNRECOGNIZED_MEDIA && context->callbacks.fallbackCapabilities != nullptr) {
        status = context->callbacks.fallbackCapabilities(context);
    }
    return status;
}

NTSTATUS SetProtocol(ReaderContext* context) {
    if (!OutputHasRoom(context->ioRequest, DWORD_SIZE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (context->callbacks.setProtocol == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    CardCapabilities& caps = context->cardCaps;
    DWORD& cardState = context->readerCaps.cardState;
    DWORD& requested = context->ioRequest.minorCode;
    if (cardState == SCARD_SPECIFIC && (caps.activeProtocol & requested) != 0) {
        return STATUS_SUCCESS;
    }
    if (CardAbsent(*context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS status = EvaluateAtrForProtocol(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (cardState < SCARD_NEGOTIABLE) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if ((caps.offeredProtocols & requested) == 0) {
        cardState = SCARD_NEGOTIABLE;
        caps.activeProtocol = 0;
        return STATUS_NOT_SUPPORTED;
    }
    requested &= caps.offeredProtocols | SCARD_PROTOCOL_DEFAULT;
    return context->callbacks.setProtocol(context);
}

NTSTATUS GetState(ReaderContext* context) {
    const IoRequest& request = context->ioRequest;
    if (!OutputHasRoom(request, DWORD_SIZE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Taken again (the lock is recursive) so that the card-tracking thread cannot be mid-change.
    EnterCriticalSection(&context->sync->requestLock);
    StoreLittleEndian32(request.outputBuffer, context->readerCaps.cardState);
    if (request.bytesReturned != nullptr) {
        *request.bytesReturned = DWORD_SIZE;
    }
    LeaveCriticalSection(&context->sync->requestLock);
    return STATUS_SUCCESS;
}

NTSTATUS VendorRequest(ReaderContext* context) {
    const bool vendorCode = (context->ioRequest.ioControlCode & VENDOR_CONTROL_CODE_BIT) != 0;
    if (vendorCode && context->callbacks.vendorRequest != nullptr) {
        return context->callbacks.vendorRequest(context);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The requests that ReaderRequest serves itself, outside the dispatcher.
NTSTATUS ServeCardWaitControl(ReaderContext* context, DWORD ioControlCode) {
    ReaderSync* sync = context->sync;
    if (ioControlCode == IOCTL_CANCEL_CARD_WAIT) {
        return SetEvent(sync->cancelWaitEvent) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    ResetEvent(sync->cancelWaitEvent);
    ResetEvent(sync->cardChangeEvent);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReaderRequest(ReaderContext* context, DWORD ioControlCode, PUCHAR inputBuffer, DWORD inputLength,
                       PUCHAR outputBuffer, DWORD outputLength, DWORD* bytesReturned) {
    // A context whose resources are not set up has no lock to take.
    if (context == nullptr || context->version < READER_CONTEXT_MIN_VERSION || context->sync == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CRITICAL_SECTION* lock = &context->sync->requestLock;
    EnterCriticalSection(lock);
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }

    NTSTATUS status;
    bool lockReleased = false;
    switch (ioControlCode) {
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT:
            status = CardWait(context, ioControlCode, &lockReleased);
            break;
        case IOCTL_CANCEL_CARD_WAIT:
        case IOCTL_RESET_CARD_WAIT:
            status = ServeCardWaitControl(context, ioControlCode);
            break;
        default:
            FillIoRequest(context, ioControlCode, inputBuffer, inputLength, outputBuffer, outputLength,
                          bytesReturned);
            status = DispatchRequest(context);
            break;
    }

    if (!lockReleased) {
        LeaveCriticalSection(lock);
    }
    if (status != STATUS_SUCCESS) {
        SetLastError(StatusToSystemError(status));
    }
    return status;
}

NTSTATUS DispatchRequest(ReaderContext* context) {
    if (context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (context->ioRequest.ioControlCode) {
        case IOCTL_SMARTCARD_POWER:
            return Power(context);
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            return GetAttribute(context);
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            return SetAttribute(context);
        case IOCTL_SMARTCARD_CONFISCATE:
            return CallOptional(context->callbacks.confiscate, context);
        case IOCTL_SMARTCARD_TRANSMIT:
            return Transmit(context);
        case IOCTL_SMARTCARD_EJECT:
            return CallOptional(context->callbacks.eject, context);
        case IOCTL_SMARTCARD_SWALLOW:
            return CallOptional(context->callbacks.swallow, context);
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            return SetProtocol(context);
        case IOCTL_SMARTCARD_GET_STATE:
            return GetState(context);
        default:
            return VendorRequest(context);
    }
}
