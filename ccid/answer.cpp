// The answer side of an exchange: reading past interim time-extension answers and late answers of
// earlier commands to the final one, and the sequence counter that pairs commands with answers.
#include <ntstatus.h>

#include "command_exchange.h"
#include "message.h"
#include "transport.h"

namespace {

// A whole message that is not an answer to the slot's current command: a late answer to an earlier
// command (another bSeq) or a message for another slot.
bool IsForeignAnswer(const CcidSlot* slot, const BYTE* message, DWORD length) {
    return length >= CCID_HEADER_SIZE && (message[CCID_OFFSET_SEQUENCE] != slot->awaitedSequence ||
                                          message[CCID_OFFSET_SLOT] != slot->slotIndex);
}

// An interim answer to the current command: right type and bSeq, with bmCommandStatus 2. The
// reader is still working and sends its final answer, with the same bSeq, later.
bool IsTimeExtension(const CcidSlot* slot, const BYTE* message, DWORD length, BYTE expectedType) {
    return length >= CCID_HEADER_SIZE && message[CCID_OFFSET_MESSAGE_TYPE] == expectedType &&
           message[CCID_OFFSET_SEQUENCE] == slot->awaitedSequence &&
           (message[CCID_OFFSET_STATUS] >> CCID_COMMAND_STATUS_SHIFT) == CCID_COMMAND_TIME_EXTENSION;
}

}  // namespace

NTSTATUS CcidReceiveAnswer(CcidSlot* slot, BYTE* buffer, DWORD room, BYTE expectedType, DWORD* received) {
    DWORD extensions = 0;
    DWORD foreign = 0;
    for (;;) {
        DWORD length = room;
        NTSTATUS status = CcidReadMessage(slot, buffer, &length);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (IsForeignAnswer(slot, buffer, length)) {
            if (++foreign > CCID_MAX_STALE_ANSWERS) {
                return STATUS_UNSUCCESSFUL;  // the pipe holds nothing but other commands' answers
            }
            continue;
        }
        if (!IsTimeExtension(slot, buffer, length, expectedType)) {
            *received = length;
            return CcidCheckResponse(slot, buffer, length, expectedType);
        }
        if (extensions++ == CCID_MAX_TIME_EXTENSIONS) {
            return STATUS_IO_TIMEOUT;  // the final answer never came
        }
    }
}

void CcidBuildHeader(BYTE* message, BYTE messageType, DWORD payloadLength, CcidSlot* slot) {
    message[CCID_OFFSET_MESSAGE_TYPE] = messageType;
    StoreLittleEndian32(&message[CCID_OFFSET_LENGTH], payloadLength);
    message[CCID_OFFSET_SLOT] = slot->slotIndex;
    message[CCID_OFFSET_SEQUENCE] = slot->sequence;
    slot->awaitedSequence = slot->sequence;
    slot->sequence = static_cast<UCHAR>(slot->sequence + 1);
}
