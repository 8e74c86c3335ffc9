// The ISO 7816-3 T=1 block protocol, run by the driver when the reader passes TPDUs through: it
// builds one block at a time in the context's send buffer and digests the card's answer from the
// receive buffer, keeping its state in context->t1 from block to block and from exchange to
// exchange. The reader's exchange loop moves the bytes.
#pragma once

#include "reader_context.h"

// Engine states (t1.state). The S-block states carry the PCB of the block they send. The moves
// between them, and the block each state sends, are the table of t1_moves.h.
const DWORD T1_STATE_RESET = 0x00;            // first exchange after a card reset: IFS negotiation
const DWORD T1_STATE_START = 0x01;            // start of an exchange
const DWORD T1_STATE_SENDING = 0x02;          // sending the command
const DWORD T1_STATE_R_BLOCK_DUE = 0x03;      // an R-block is due
const DWORD T1_STATE_RESTART = 0x04;          // restart after a resynchronisation
// A resynchronisation opens the next exchange when the last one ended with its own resynchronisation
// unconfirmed, or without processing the card's answer to its last block: until the card confirms
// one, neither side's sequence numbers are known to the other. The IFS negotiation follows.
const DWORD T1_STATE_RESYNCH_FIRST = 0x05;
const DWORD T1_STATE_RESYNCH = 0xC0;          // S(RESYNCH request) due
const DWORD T1_STATE_IFS = 0xC1;              // S(IFS request) due or under way
const DWORD T1_STATE_ABORT = 0xC2;            // S(ABORT request) due
const DWORD T1_STATE_IFS_RESPONSE = 0xE1;     // the card asked to change the IFSC
const DWORD T1_STATE_ABORT_RESPONSE = 0xE2;   // the card asked to abort
const DWORD T1_STATE_WTX_RESPONSE = 0xE3;     // the card asked for more time

// Block layout: NAD, PCB, LEN, up to 254 bytes of INF, then one LRC byte or two CRC bytes.
const DWORD T1_PROLOGUE_SIZE = 3;
const DWORD T1_MAX_INF_SIZE = 254;
const DWORD T1_LRC_SIZE = 1;
const DWORD T1_CRC_SIZE = 2;
const UCHAR T1_EDC_CRC = 0x01;  // bit of cardCaps.edc: CRC when set, LRC when clear

// PCB coding.
const UCHAR T1_PCB_R_BLOCK = 0x80;         // with N(R) << 4 and the error code
const UCHAR T1_PCB_S_BLOCK = 0xC0;         // bits 7-6 of every S-block
const UCHAR T1_PCB_I_MORE_DATA = 0x20;     // M bit of an I-block
const UCHAR T1_PCB_RESYNCH_REQUEST = 0xC0;
const UCHAR T1_PCB_IFS_REQUEST = 0xC1;
const UCHAR T1_PCB_ABORT_REQUEST = 0xC2;
const UCHAR T1_PCB_WTX_REQUEST = 0xC3;
const UCHAR T1_PCB_RESYNCH_RESPONSE = 0xE0;
const UCHAR T1_PCB_IFS_RESPONSE = 0xE1;
const UCHAR T1_PCB_ABORT_RESPONSE = 0xE2;
const UCHAR T1_PCB_WTX_RESPONSE = 0xE3;
const UCHAR T1_PCB_VPP_ERROR = 0xE4;

// R-block error codes (t1.rBlockError).
const UCHAR T1_R_ERROR_NONE = 0;
const UCHAR T1_R_ERROR_EDC = 1;
const UCHAR T1_R_ERROR_OTHER = 2;

// Result of AddChecked when a sum does not fit in 32 bits (HRESULT of ERROR_ARITHMETIC_OVERFLOW).
#ifndef INTSAFE_E_ARITHMETIC_OVERFLOW
#define INTSAFE_E_ARITHMETIC_OVERFLOW ((LONG)0x80070216L)
#endif

// Appends the next block of the exchange at sendBuffer[sendLength] and adds its size to
// sendLength.
NTSTATUS BuildT1Block(ReaderContext* context);
// Digests the card's block (receiveBuffer, receiveLength): STATUS_MORE_PROCESSING_REQUIRED while
// another block has to be exchanged, STATUS_SUCCESS once the response is in the output buffer.
NTSTATUS ReceiveT1Block(ReaderContext* context);

// Writes (verify FALSE, always TRUE) or checks (verify TRUE) the epilogue that follows the INF of
// `block`; the LEN byte of the block gives the extent. `edc` is cardCaps.edc.
BOOL T1Epilogue(PUCHAR block, UCHAR edc, BOOL verify);
// The T=1 CRC: reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1), initial value 0.
USHORT T1Crc(const UCHAR* bytes, DWORD count);

// a + b + c: 0 and the sum, or INTSAFE_E_ARITHMETIC_OVERFLOW with the sum set to 0xFFFFFFFF.
inline LONG AddChecked(DWORD a, DWORD b, DWORD c, DWORD* sum) {
    const DWORD partial = a + b;
    const DWORD total = partial + c;
    if (partial < a || total < partial) {
        *sum = 0xFFFFFFFF;
        return INTSAFE_E_ARITHMETIC_OVERFLOW;
    }
    *sum = total;
    return 0;
}
