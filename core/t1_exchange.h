// What the T=1 block builder and the block receiver share about one exchange: the SCARD_IO_REQUEST
// header of the transmit request, the node address it may carry, and the reply buffer.
#pragma once

#include "reader_context.h"

// The header length (cbPciLength) of the transmit request, checked to lie between the 8-byte
// minimum and the input length: STATUS_SUCCESS, or STATUS_INVALID_PARAMETER.
NTSTATUS T1RequestHeaderLength(const ReaderContext* context, DWORD* headerLength);
// Whether the request header carries a node address (bytes 8-11: 0x81 0x01 NAD 0x00).
BOOL T1HeaderCarriesNad(const ReaderContext* context, DWORD headerLength);
// Byte of the request and response headers that holds the node address.
const DWORD T1_HEADER_NAD_OFFSET = 10;

// Bytes of epilogue after the INF: 2 with CRC, 1 with LRC.
DWORD T1EpilogueSize(const ReaderContext* context);

void T1ReleaseReplyBuffer(T1State* t1);
