// APDU transmission at the reader's exchange level: at TPDU level the host runs T=0 or T=1 itself
// and the reader moves frames; at short-APDU level the reader takes whole APDUs; at extended-APDU
// level APDUs longer than one CCID message travel in chained XfrBlock / DataBlock messages.
#include <cstring>

#include "io_request_header.h"
#include "message.h"
#include "reader_operations.h"
#include "request_handlers.h"
#include "slot.h"
#include "t0.h"
#include "t1.h"
#include "transport.h"

namespace {

// wLevelParameter of PC_to_RDR_XfrBlock at extended-APDU level.
const WORD LEVEL_COMPLETE = 0x0000;        // the command begins and ends in this message
const WORD LEVEL_BEGINS = 0x0001;          // the command begins, more follows
const WORD LEVEL_ENDS = 0x0002;            // this part ends the command
const WORD LEVEL_CONTINUES = 0x0003;       // more follows
const WORD LEVEL_NEXT_RESPONSE = 0x0010;   // empty message asking for the next response part

// bChainParameter values of RDR_to_PC_DataBlock after which more of the response follows.
const UCHAR CHAIN_BEGINS = 0x01;
const UCHAR CHAIN_CONTINUES = 0x03;
const UCHAR CHAIN_EMPTY = 0x10;

const DWORD MICROSECONDS_PER_MILLISECOND = 1000;

// Every response APDU ends with the card's two status bytes (ISO 7816-4). A reader that hands back
// less, such as an empty successful data block, has not brought the card's answer.
const DWORD STATUS_WORD_LENGTH = 2;

// The longest response an extended APDU brings: 65536 data bytes and the status word. No part of
// a response can be longer, whatever the reader's largest message.
const DWORD LONGEST_EXTENDED_RESPONSE = 65536 + 2;

// The request header must lie inside the input, and the output must hold the response header, a
// copy of the request header, before anything is written or sent.
NTSTATUS CheckTransmitBuffers(const IoRequest& request) {
    DWORD headerLength = 0;
    if (IoRequestHeaderLength(request, &headerLength) != STATUS_SUCCESS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!OutputHasRoom(request, headerLength)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// The header length of a request that CheckTransmitBuffers accepted.
DWORD AcceptedHeaderLength(const IoRequest& request) {
    DWORD headerLength = IO_REQUEST_HEADER_SIZE;
    IoRequestHeaderLength(request, &headerLength);
    return headerLength;
}

NTSTATUS TransmitAtTpduLevel(ReaderContext* context) {
    switch (context->cardCaps.activeProtocol) {
        case SCARD_PROTOCOL_T0:
            return TransmitT0(context);
        case SCARD_PROTOCOL_T1:
            return TransmitT1(context);
        case SCARD_PROTOCOL_RAW:
            return STATUS_UNSUCCESSFUL;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Receives the card's answer into the context's receive buffer.
NTSTATUS ReceiveIntoReceiveBuffer(ReaderContext* context) {
    context->receiveLength = context->receiveBufferSize;
    return CcidReceiveDataBlock(context->slot, context->receiveBuffer, &context->receiveLength, nullptr);
}

// The pause the card asked for with S(WTX request): wtx times the block waiting time, rounded up
// to whole milliseconds (64-bit: a long BWT times a large multiplier exceeds 32 bits).
void PauseForWaitingTimeExtension(const ReaderContext* context) {
    if (context->t1.wtx == 0) {
        return;
    }
    unsigned long long micros = static_cast<unsigned long long>(context->t1.wtx) * context->cardCaps.bwt;
    Sleep(static_cast<DWORD>((micros + MICROSECONDS_PER_MILLISECOND - 1) / MICROSECONDS_PER_MILLISECOND));
}

// One block out and the card's answer in. A bulk-in time-out, or a data block whose reader broke
// its own framing, leaves receiveLength at the buffer size, longer than any T=1 block, so the
// engine takes it as a damaged block and recovers.
NTSTATUS ExchangeT1Block(ReaderContext* context) {
    context->sendLength = 0;
    context->t1.nad = 0;
    NTSTATUS status = BuildT1Block(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = CcidSendXfrBlock(context->slot, context->sendBuffer, context->sendLength, LEVEL_COMPLETE);
    PauseForWaitingTimeExtension(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = ReceiveIntoReceiveBuffer(context);
    if (status == STATUS_IO_TIMEOUT || status == STATUS_DEVICE_PROTOCOL_ERROR) {
        status = STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return ReceiveT1Block(context);
}

// Writes the request header in front of the answer of `length` bytes that lies behind it.
void CompleteApduResponse(ReaderContext* context, DWORD length) {
    IoRequest& request = context->ioRequest;
    const DWORD headerLength = AcceptedHeaderLength(request);
    memcpy(request.outputBuffer, request.inputBuffer, headerLength);
    ReaderSetBytesReturned(context, headerLength + length);
}

// Command phase of an extended APDU: pieces of at most maxData bytes, each but the last
// acknowledged by an empty data block.
NTSTATUS SendExtendedCommand(ReaderContext* context, PUCHAR scratch, DWORD maxData) {
    const DWORD headerLength = AcceptedHeaderLength(context->ioRequest);
    const UCHAR* command = context->ioRequest.inputBuffer + headerLength;
    DWORD remaining = context->ioRequest.inputLength - headerLength;
    WORD level = remaining > maxData ? LEVEL_BEGINS : LEVEL_COMPLETE;
    while (remaining > 0) {
        DWORD piece = remaining < maxData ? remaining : maxData;
        NTSTATUS status = CcidSendXfrBlock(context->slot, command, piece, level);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        command += piece;
        remaining -= piece;
        if (level == LEVEL_COMPLETE || level == LEVEL_ENDS) {
            break;
        }
        DWORD ackLength = 0;
        UCHAR chain = 0;
        status = CcidReceiveDataBlock(context->slot, scratch, &ackLength, &chain);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        level = remaining > maxData ? LEVEL_CONTINUES : LEVEL_ENDS;
    }
    return STATUS_SUCCESS;
}

bool MoreResponseFollows(UCHAR chain) {
    return chain == CHAIN_BEGINS || chain == CHAIN_CONTINUES || chain == CHAIN_EMPTY;
}

// Response phase of an extended APDU: parts are gathered behind the output header until one ends
// the chain. Once a part does not fit, it and every later part are read and dropped.
NTSTATUS ReceiveExtendedResponse(ReaderContext* context, PUCHAR scratch, DWORD maxData) {
    IoRequest& request = context->ioRequest;
    const DWORD headerLength = AcceptedHeaderLength(request);
    const DWORD room = request.outputLength - headerLength;
    DWORD total = 0;
    bool dropped = false;
    for (;;) {
        DWORD partLength = maxData;
        UCHAR chain = 0;
        NTSTATUS status = CcidReceiveDataBlock(context->slot, scratch, &partLength, &chain);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (!dropped && partLength <= room - total) {
            memcpy(request.outputBuffer + headerLength + total, scratch, partLength);
            total += partLength;
        } else {
            dropped = true;
        }
        if (!MoreResponseFollows(chain)) {
            break;
        }
        status = CcidSendXfrBlock(context->slot, nullptr, 0, LEVEL_NEXT_RESPONSE);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    if (dropped) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (total < STATUS_WORD_LENGTH) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    CompleteApduResponse(context, total);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReaderTransmit(ReaderContext* context) {
    NTSTATUS status = CheckTransmitBuffers(context->ioRequest);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    DWORD features = context->slot->descriptor.features;
    if (features & CCID_FEATURE_TPDU_LEVEL) {
        return TransmitAtTpduLevel(context);
    }
    if (features & CCID_FEATURE_SHORT_APDU_LEVEL) {
        return TransmitShortApdu(context);
    }
    if (features & CCID_FEATURE_EXTENDED_APDU_LEVEL) {
        return TransmitExtendedApdu(context);
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS TransmitT0(ReaderContext* context) {
    context->sendLength = 0;
    NTSTATUS status = BuildT0Command(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = CcidSendXfrBlock(context->slot, context->sendBuffer, context->sendLength, LEVEL_COMPLETE);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = ReceiveIntoReceiveBuffer(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return CopyT0Response(context);
}

NTSTATUS TransmitT1(ReaderContext* context) {
    PUCHAR output = context->ioRequest.outputBuffer;
    StoreLittleEndian32(output, SCARD_PROTOCOL_T1);
    StoreLittleEndian32(output + sizeof(DWORD), IO_REQUEST_HEADER_SIZE);
    NTSTATUS status;
    do {
        status = ExchangeT1Block(context);
    } while (status == STATUS_MORE_PROCESSING_REQUIRED);
    return status == STATUS_IO_TIMEOUT ? STATUS_DEVICE_PROTOCOL_ERROR : status;
}

NTSTATUS TransmitShortApdu(ReaderContext* context) {
    IoRequest& request = context->ioRequest;
    const DWORD headerLength = AcceptedHeaderLength(request);
    DWORD apduLength = request.inputLength - headerLength;
    if (apduLength > context->sendBufferSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(context->sendBuffer, request.inputBuffer + headerLength, apduLength);
    context->sendLength = apduLength;
    NTSTATUS status = CcidSendXfrBlock(context->slot, context->sendBuffer, context->sendLength, LEVEL_COMPLETE);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = ReceiveIntoReceiveBuffer(context);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (context->receiveLength < STATUS_WORD_LENGTH) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (request.outputLength - headerLength < context->receiveLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(request.outputBuffer + headerLength, context->receiveBuffer, context->receiveLength);
    CompleteApduResponse(context, context->receiveLength);
    return STATUS_SUCCESS;
}

NTSTATUS TransmitExtendedApdu(ReaderContext* context) {
    DWORD maxMessage = context->slot->descriptor.maxMessageLength;
    // A reader whose largest message holds no data byte cannot carry an APDU at this level.
    if (maxMessage <= CCID_HEADER_SIZE) {
        return STATUS_NOT_SUPPORTED;
    }
    // A header without a command would send nothing and then wait for an answer that never comes.
    if (context->ioRequest.inputLength == AcceptedHeaderLength(context->ioRequest)) {
        return STATUS_INVALID_PARAMETER;
    }
    DWORD maxData = maxMessage - CCID_HEADER_SIZE;
    // The buffer holds one response part at a time: never more than a whole response.
    const DWORD partRoom = maxData < LONGEST_EXTENDED_RESPONSE ? maxData : LONGEST_EXTENDED_RESPONSE;
    PUCHAR scratch = static_cast<PUCHAR>(LocalAlloc(LPTR, partRoom));
    if (scratch == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = SendExtendedCommand(context, scratch, maxData);
    if (status == STATUS_SUCCESS) {
        status = ReceiveExtendedResponse(context, scratch, partRoom);
    }
    LocalFree(scratch);
    return status;
}
