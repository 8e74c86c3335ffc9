// One exchange with the reader: a command and all the answers that belong to it. The slots of a
// device share its bulk pipes, so an exchange holds the device's exchange lock from the first byte
// of its command until its final answer has been read.
#pragma once

#include "message.h"
#include "slot.h"

// Opens the slot's exchange, or joins it when the slot's command is still waiting for its answer.
// Blocks while another slot of the device has an exchange open. A slot without a device has the
// pipes to itself and needs no lock. Inline: every command passes here twice.
inline void CcidExchangeBegin(CcidSlot* slot) {
    if (slot->device == NULL || slot->exchangeHeld) {
        return;
    }
    EnterCriticalSection(&slot->device->exchangeLock);
    slot->exchangeHeld = TRUE;
}

// Closes the slot's exchange, if it has one open.
inline void CcidExchangeEnd(CcidSlot* slot) {
    if (!slot->exchangeHeld) {
        return;
    }
    slot->exchangeHeld = FALSE;
    if (slot->device != NULL) {
        LeaveCriticalSection(&slot->device->exchangeLock);  // the hold taken when the exchange opened
    }
}

// Reads the final answer to the slot's current command into buffer (room bytes, header included)
// and checks it as expectedType; interim time-extension answers are read past, and so are a few
// whole messages left over from an earlier command or meant for another slot. received: bytes of
// the final answer. With exactLength, a final answer whose transfers carried bytes beyond its
// dwLength fails with STATUS_DEVICE_PROTOCOL_ERROR: where an answer's payload is the card's data, a reader
// that contradicts its own length leaves no way to tell which bytes are the data. Answers whose
// payload the driver does not use may carry such bytes (some readers send their parameters behind
// a dwLength of 0).
NTSTATUS CcidReceiveAnswer(CcidSlot* slot, BYTE* buffer, DWORD room, BYTE expectedType, bool exactLength,
                           DWORD* received);

// Reads one whole message as CcidReadMessage does; overrun: TRUE when the reader sent bytes beyond
// the message's dwLength in its last transfer (they are neither copied nor counted).
NTSTATUS CcidReadAnswerMessage(CcidSlot* slot, BYTE* buffer, DWORD* length, BOOL* overrun);

// Fills the first seven header bytes of a command for the slot (the last three are the command's).
// Every command gets a bSeq of its own: the slot's sequence moves on (255 wraps to 0), and the
// answers read from now on must carry the new command's bSeq.
inline void CcidBuildHeader(BYTE* message, BYTE messageType, DWORD payloadLength, CcidSlot* slot) {
    message[CCID_OFFSET_MESSAGE_TYPE] = messageType;
    StoreLittleEndian32(&message[CCID_OFFSET_LENGTH], payloadLength);
    message[CCID_OFFSET_SLOT] = slot->slotIndex;
    message[CCID_OFFSET_SEQUENCE] = slot->sequence;
    slot->awaitedSequence = slot->sequence;
    slot->sequence = static_cast<UCHAR>(slot->sequence + 1);
}
