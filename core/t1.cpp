// The pieces of a T=1 exchange that the block builder and the block receiver share.
#include "byte_order.h"
#include "t1.h"
#include "t1_exchange.h"

namespace {

const DWORD HEADER_LENGTH_OFFSET = 4;  // cbPciLength follows the 32-bit protocol
// A node address rides in a header extension of 4 bytes: 0x81 0x01 NAD 0x00.
const DWORD NAD_EXTENSION_OFFSET = 8;
const DWORD NAD_EXTENSION_END = NAD_EXTENSION_OFFSET + 4;
const UCHAR NAD_EXTENSION_TAG = 0x81;
const UCHAR NAD_EXTENSION_LENGTH = 0x01;
const UCHAR NAD_EXTENSION_PAD = 0x00;

}  // namespace

NTSTATUS T1RequestHeaderLength(const ReaderContext* context, DWORD* headerLength) {
    const IoRequest& request = context->ioRequest;
    if (request.inputBuffer == NULL || request.inputLength < IO_REQUEST_HEADER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    const DWORD length = LoadLittleEndian32(request.inputBuffer + HEADER_LENGTH_OFFSET);
    if (length < IO_REQUEST_HEADER_SIZE || length > request.inputLength) {
        return STATUS_INVALID_PARAMETER;
    }
    *headerLength = length;
    return STATUS_SUCCESS;
}

BOOL T1HeaderCarriesNad(const ReaderContext* context, DWORD headerLength) {
    // The whole extension must lie inside the header, or its bytes are not the header's.
    if (headerLength < NAD_EXTENSION_END) {
        return FALSE;
    }
    const UCHAR* extension = context->ioRequest.inputBuffer + NAD_EXTENSION_OFFSET;
    return extension[0] == NAD_EXTENSION_TAG && extension[1] == NAD_EXTENSION_LENGTH &&
           extension[3] == NAD_EXTENSION_PAD;
}

DWORD T1EpilogueSize(const ReaderContext* context) {
    return (context->cardCaps.edc & T1_EDC_CRC) ? T1_CRC_SIZE : T1_LRC_SIZE;
}

void T1ReleaseReplyBuffer(T1State* t1) {
    if (t1->replyBuffer != NULL) {
        LocalFree(t1->replyBuffer);
        t1->replyBuffer = NULL;
    }
}

LONG AddChecked(DWORD a, DWORD b, DWORD c, DWORD* sum) {
    const DWORD partial = a + b;
    if (partial < a) {
        *sum = 0xFFFFFFFF;
        return INTSAFE_E_ARITHMETIC_OVERFLOW;
    }
    const DWORD total = partial + c;
    if (total < partial) {
        *sum = 0xFFFFFFFF;
        return INTSAFE_E_ARITHMETIC_OVERFLOW;
    }
    *sum = total;
    return 0;
}
