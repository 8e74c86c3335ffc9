// T=0 command and response at TPDU level.
#include "t0.h"

#include <cstring>

#include "atr.h"
#include "io_request_header.h"

namespace {

const DWORD APDU_HEADER_LENGTH = 4;   // CLA INS P1 P2
const DWORD APDU_CASE_2_LENGTH = 5;   // CLA INS P1 P2 Le
const DWORD LC_OFFSET = 4;
const UCHAR EMPTY_P3 = 0x00;
const DWORD STATUS_WORD_SIZE = 2;

}  // namespace

// Strips the request header and appends the command at sendLength, so bytes already in sendBuffer
// stay in front of it.
NTSTATUS BuildT0Command(ReaderContext* context) {
    const IoRequest& request = context->ioRequest;
    DWORD headerLength = 0;
    if (IoRequestHeaderLength(request, &headerLength) != STATUS_SUCCESS) {
        return STATUS_INVALID_PARAMETER;
    }
    // The input length bounds the TPDU (at most one byte added to the APDU for P3).
    const DWORD end = context->sendLength + request.inputLength;
    // The first test catches a 32-bit wrap of the sum.
    if (end < context->sendLength || end >= context->sendBufferSize) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const DWORD apduLength = request.inputLength - headerLength;
    PUCHAR command = context->sendBuffer + context->sendLength;
    memcpy(command, request.inputBuffer + headerLength, apduLength);
    context->sendLength += apduLength;
    if (apduLength < APDU_HEADER_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    DWORD tpduLength = apduLength;
    // An APDU of 7 bytes needs Lc = 2; a trailing Le makes it 8, and 2 no longer equals 8 - 5.
    // Five bytes pass unchanged, the last serving as P3.
    if (apduLength > APDU_CASE_2_LENGTH) {
        // Lc data bytes and nothing else follow Lc; T=0 cannot carry a trailing Le.
        if (command[LC_OFFSET] != apduLength - APDU_CASE_2_LENGTH) {
            return STATUS_INVALID_PARAMETER;
        }
    } else if (apduLength == APDU_HEADER_LENGTH) {
        command[APDU_HEADER_LENGTH] = EMPTY_P3;
        ++context->sendLength;
        ++tpduLength;
    }
    // Comes after the Lc check, which needs that byte as the caller wrote it, and leaves out
    // anything in front of the command.
    if (context->cardCaps.inverseConvention == 1) {
        InvertConvention(command, tpduLength);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyT0Response(ReaderContext* context) {
    const IoRequest& request = context->ioRequest;
    const DWORD answerLength = context->receiveLength;
    // An answer holds at least the two status bytes; the upper bound keeps the copy below inside
    // receiveBuffer.
    if (answerLength < STATUS_WORD_SIZE || answerLength > context->receiveBufferSize) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    DWORD headerLength = 0;
    if (IoRequestHeaderLength(request, &headerLength) != STATUS_SUCCESS) {
        return STATUS_INVALID_PARAMETER;
    }
    // Comparing with headerLength first keeps the subtraction from wrapping. With an 8-byte header
    // and a 2-byte answer, 10 bytes of output just suffice.
    if (request.outputBuffer == NULL || request.outputLength < headerLength ||
        request.outputLength - headerLength < answerLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(request.outputBuffer, request.inputBuffer, headerLength);
    // Converts receiveBuffer in place, after every check, so a refused call leaves the answer as
    // received.
    if (context->cardCaps.inverseConvention == 1) {
        InvertConvention(context->receiveBuffer, answerLength);
    }
    memcpy(request.outputBuffer + headerLength, context->receiveBuffer, answerLength);
    if (request.bytesReturned != NULL) {
        *request.bytesReturned = answerLength + headerLength;
    }
    return STATUS_SUCCESS;
}
