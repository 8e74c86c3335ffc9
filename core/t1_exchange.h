// What the T=1 block builder and the block receiver share about one exchange: the SCARD_IO_REQUEST
// header of the transmit request, the node address it may carry, and the reply buffer. Inline:
// every block of every exchange asks these.
#pragma once

#include "byte_order.h"
#include "io_request_header.h"
#include "reader_context.h"
#include "t1.h"

// Byte of the request and response headers that holds the node address.
const DWORD T1_HEADER_NAD_OFFSET = 10;
// A node address rides in a header extension of 4 bytes: 0x81 0x01 NAD 0x00.
const DWORD T1_NAD_EXTENSION_OFFSET = 8;
const DWORD T1_NAD_EXTENSION_END = T1_NAD_EXTENSION_OFFSET + 4;
const UCHAR T1_NAD_EXTENSION_TAG = 0x81;
const UCHAR T1_NAD_EXTENSION_LENGTH = 0x01;
const UCHAR T1_NAD_EXTENSION_PAD = 0x00;

// Whether the request header carries a node address (bytes 8-11: 0x81 0x01 NAD 0x00). The whole
// extension must lie inside the header, or its bytes are not the header's.
inline BOOL T1HeaderCarriesNad(const ReaderContext* context, DWORD headerLength) {
    if (headerLength < T1_NAD_EXTENSION_END) {
        return FALSE;
    }
    const UCHAR* extension = context->ioRequest.inputBuffer + T1_NAD_EXTENSION_OFFSET;
    return extension[0] == T1_NAD_EXTENSION_TAG && extension[1] == T1_NAD_EXTENSION_LENGTH &&
           extension[3] == T1_NAD_EXTENSION_PAD;
}

// Bytes of epilogue after the INF: 2 with CRC, 1 with LRC.
inline DWORD T1EpilogueSize(const ReaderContext* context) {
    return (context->cardCaps.edc & T1_EDC_CRC) ? T1_CRC_SIZE : T1_LRC_SIZE;
}

inline void T1ReleaseReplyBuffer(T1State* t1) {
    if (t1->replyBuffer != NULL) {
        LocalFree(t1->replyBuffer);
        t1->replyBuffer = NULL;
    }
}
