// Whole CCID messages on the bulk pipes: a message goes out in pieces of at most 64 bytes, and an
// answer is gathered from transfers of at most 64 bytes until the length in its header has arrived.
#include <string.h>

#include <ntstatus.h>

#include "command_exchange.h"
#include "message.h"
#include "transport.h"

namespace {

// Byte counts of a message being read. 64 bits wide, so that a header announcing close to 4 GiB of
// payload cannot wrap the end of the message around to an early stop.
typedef unsigned long long MessageCount;
const DWORD MAX_REPORTED_LENGTH = 0xFFFFFFFFu;

struct IncomingMessage {
    BYTE header[CCID_HEADER_SIZE];  // kept apart: the caller's buffer may be too small for it
    MessageCount received;
    MessageCount end;  // header + dwLength, once the header is known
    bool headerKnown;
    bool dropping;  // a piece did not fit: nothing more of this message is copied
    bool overrun;   // the reader sent bytes beyond dwLength
    DWORD emptyTransfers;
};

void KeepHeaderBytes(IncomingMessage* message, const BYTE* piece, DWORD pieceLength) {
    if (message->received >= CCID_HEADER_SIZE) {
        return;
    }
    DWORD missing = CCID_HEADER_SIZE - static_cast<DWORD>(message->received);
    memcpy(&message->header[message->received], piece, pieceLength < missing ? pieceLength : missing);
}

// Learns dwLength once the header is complete. A first piece that holds the whole header is read
// where it lies; a header split over pieces is gathered apart first.
void LearnEnd(IncomingMessage* message, const BYTE* piece, DWORD pieceLength) {
    const BYTE* header = piece;
    if (message->received != 0 || pieceLength < CCID_HEADER_SIZE) {
        KeepHeaderBytes(message, piece, pieceLength);
        header = message->header;
    }
    if (message->received + pieceLength >= CCID_HEADER_SIZE) {
        message->headerKnown = true;
        message->end = CCID_HEADER_SIZE + static_cast<MessageCount>(LoadLittleEndian32(&header[CCID_OFFSET_LENGTH]));
    }
}

// Bytes a reader sends beyond dwLength in the last piece of a message are not part of it: they are
// neither copied nor counted, so that they never pass for payload. A piece that was read straight
// into the caller's buffer at its place needs no copy.
void StorePiece(IncomingMessage* message, BYTE* buffer, DWORD room, const BYTE* piece, DWORD pieceLength) {
    if (!message->headerKnown) {
        LearnEnd(message, piece, pieceLength);
    }
    if (message->headerKnown && message->received + pieceLength > message->end) {
        pieceLength = static_cast<DWORD>(message->end - message->received);
        message->overrun = true;
    }
    if (!message->dropping && message->received + pieceLength <= room) {
        BYTE* place = buffer + message->received;
        if (place != piece) {
            memcpy(place, piece, pieceLength);
        }
    } else {
        message->dropping = true;
    }
    message->received += pieceLength;
}

// Stores a piece, or counts an empty transfer: FALSE once a run of them says the reader sends
// nothing.
bool TakePiece(IncomingMessage* message, BYTE* buffer, DWORD room, const BYTE* piece, DWORD pieceLength) {
    if (pieceLength == 0) {
        return ++message->emptyTransfers < CCID_MAX_EMPTY_TRANSFERS;
    }
    message->emptyTransfers = 0;
    StorePiece(message, buffer, room, piece, pieceLength);
    return true;
}

bool MessageComplete(const IncomingMessage* message) {
    return message->headerKnown && message->received >= message->end;
}

BYTE CommandStatus(const BYTE* message) {
    return static_cast<BYTE>(message[CCID_OFFSET_STATUS] >> CCID_COMMAND_STATUS_SHIFT);
}

NTSTATUS IccMuteStatus(const BYTE* message) {
    switch (message[CCID_OFFSET_STATUS] & CCID_ICC_STATUS_MASK) {
        case CCID_ICC_INACTIVE:
            return STATUS_IO_TIMEOUT;
        case CCID_ICC_ABSENT:
            return STATUS_NO_MEDIA;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS CcidWriteMessage(CcidSlot* slot, const BYTE* bytes, DWORD length) {
    DWORD sent = 0;
    while (sent < length) {
        DWORD remaining = length - sent;
        DWORD piece = remaining < CCID_PIECE_SIZE ? remaining : CCID_PIECE_SIZE;
        DWORD transferred = 0;
        NTSTATUS status = CcidBulkOut(slot, bytes + sent, piece, &transferred);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (transferred != piece) {
            return STATUS_UNSUCCESSFUL;
        }
        sent += piece;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CcidReadMessage(CcidSlot* slot, BYTE* buffer, DWORD* length) {
    BOOL overrun = FALSE;
    return CcidReadAnswerMessage(slot, buffer, length, &overrun);
}

NTSTATUS CcidReadAnswerMessage(CcidSlot* slot, BYTE* buffer, DWORD* length, BOOL* overrun) {
    *overrun = FALSE;
    const DWORD room = *length;
    IncomingMessage message = {};
    if (room >= CCID_PIECE_SIZE) {
        // Most messages arrive whole in their first transfer: it lands in the caller's buffer, and
        // once its header says that it holds the whole message nothing more is to be done.
        DWORD pieceLength = 0;
        NTSTATUS status = CcidBulkIn(slot, buffer, CCID_PIECE_SIZE, &pieceLength);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (pieceLength >= CCID_HEADER_SIZE) {
            const MessageCount end =
                CCID_HEADER_SIZE + static_cast<MessageCount>(LoadLittleEndian32(&buffer[CCID_OFFSET_LENGTH]));
            if (end <= pieceLength) {
                *overrun = end < pieceLength;
                *length = static_cast<DWORD>(end);
                return STATUS_SUCCESS;
            }
        }
        TakePiece(&message, buffer, room, buffer, pieceLength);
    }
    BYTE spare[CCID_PIECE_SIZE];
    while (!MessageComplete(&message)) {
        // Where a whole piece fits, the transfer lands at its place in the caller's buffer; the
        // bytes it may bring beyond the message's end lie inside the room and are not counted.
        BYTE* piece = !message.dropping && message.received + CCID_PIECE_SIZE <= room ? buffer + message.received
                                                                                       : spare;
        DWORD pieceLength = 0;
        NTSTATUS status = CcidBulkIn(slot, piece, CCID_PIECE_SIZE, &pieceLength);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (!TakePiece(&message, buffer, room, piece, pieceLength)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    *overrun = message.overrun;
    *length = message.received > MAX_REPORTED_LENGTH ? MAX_REPORTED_LENGTH : static_cast<DWORD>(message.received);
    return message.received > room ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS CcidCheckResponse(const CcidSlot* slot, const BYTE* message, DWORD length, BYTE expectedType) {
    if (length < CCID_HEADER_SIZE) {
        return STATUS_UNSUCCESSFUL;
    }
    if (message[CCID_OFFSET_MESSAGE_TYPE] != expectedType) {
        return STATUS_UNSUCCESSFUL;
    }
    if (message[CCID_OFFSET_SEQUENCE] != slot->awaitedSequence || message[CCID_OFFSET_SLOT] != slot->slotIndex) {
        return STATUS_UNSUCCESSFUL;
    }
    switch (CommandStatus(message)) {
        case CCID_COMMAND_PROCESSED:
            return STATUS_SUCCESS;
        case CCID_COMMAND_FAILED:
            return message[CCID_OFFSET_ERROR] == CCID_ERROR_ICC_MUTE ? IccMuteStatus(message) : STATUS_UNSUCCESSFUL;
        default:  // time extension (handled by the receive before the check) or reserved
            return STATUS_UNSUCCESSFUL;
    }
}
