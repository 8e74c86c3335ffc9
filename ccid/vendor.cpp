// Control codes of the vendor range: the escape code passes its input to the reader in a
// PC_to_RDR_Escape and returns the reader's RDR_to_PC_Escape; every other vendor code gets a fixed
// text.
#include <cstring>

#include "reader_operations.h"
#include "slot.h"
#include "transport.h"

namespace {

// The answer to vendor codes this reader does not serve, 16-bit characters with their null.
const WCHAR VENDOR_ANSWER[] = TEXT("Vendor IOCTL");
const DWORD VENDOR_ANSWER_SIZE = sizeof(VENDOR_ANSWER);

NTSTATUS EscapeToReader(ReaderContext* context) {
    IoRequest& request = context->ioRequest;
    if (request.inputBuffer == nullptr || request.inputLength == 0 || request.outputBuffer == nullptr ||
        request.outputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CcidSendEscape(context->slot, request.inputBuffer, request.inputLength);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    DWORD answerLength = request.outputLength;
    status = CcidReceiveEscape(context->slot, request.outputBuffer, &answerLength);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    ReaderSetBytesReturned(context, answerLength);
    return STATUS_SUCCESS;
}

NTSTATUS AnswerOtherVendorCode(ReaderContext* context) {
    IoRequest& request = context->ioRequest;
    if (request.outputBuffer == nullptr || request.outputLength < VENDOR_ANSWER_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(request.outputBuffer, VENDOR_ANSWER, VENDOR_ANSWER_SIZE);
    ReaderSetBytesReturned(context, VENDOR_ANSWER_SIZE);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReaderVendorRequest(ReaderContext* context) {
    if (context->ioRequest.ioControlCode == IOCTL_VENDOR_ESCAPE) {
        return EscapeToReader(context);
    }
    return AnswerOtherVendorCode(context);
}
