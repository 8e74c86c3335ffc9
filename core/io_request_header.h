// The SCARD_IO_REQUEST header in front of a transmit request's command APDU: 32-bit protocol and
// 32-bit header length (cbPciLength), little-endian. Every exchange path reads the command after
// cbPciLength bytes and returns the response behind a copy of those bytes.
#pragma once

#include <ntstatus.h>

#include "byte_order.h"
#include "reader_context.h"

// cbPciLength follows the 32-bit protocol in the header.
const DWORD IO_REQUEST_HEADER_LENGTH_OFFSET = 4;

// The header length of the transmit request, checked to lie between the 8-byte minimum and the
// input length: STATUS_SUCCESS, or STATUS_INVALID_PARAMETER.
inline NTSTATUS IoRequestHeaderLength(const IoRequest& request, DWORD* headerLength) {
    if (request.inputBuffer == NULL || request.inputLength < IO_REQUEST_HEADER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    const DWORD length = LoadLittleEndian32(request.inputBuffer + IO_REQUEST_HEADER_LENGTH_OFFSET);
    if (length < IO_REQUEST_HEADER_SIZE || length > request.inputLength) {
        return STATUS_INVALID_PARAMETER;
    }
    *headerLength = length;
    return STATUS_SUCCESS;
}
