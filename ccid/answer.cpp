// The answer side of an exchange: reading past interim time-extension answers to the final one,
// and the sequence counter that pairs commands with answers.
#include <ntstatus.h>

#include "command_exchange.h"
#include "message.h"
#include "transport.h"

namespace {

// An interim answer to the current command: right type and bSeq, with bmCommandStatus 2. The
// reader is still working and sends its final answer, with the same bSeq, later.
bool IsTimeExtension(const CcidSlot* slot, const BYTE* message, DWORD length, BYTE expectedType) {
    return length >= CCID_HEADER_SIZE && message[CCID_OFFSET_MESSAGE_TYPE] == expectedType &&
           message[CCID_OFFSET_SEQUENCE] == slot->sequence &&
           (message[CCID_OFFSET_STATUS] >> CCID_COMMAND_STATUS_SHIFT) == CCID_COMMAND_TIME_EXTENSION;
}

}  // namespace

NTSTATUS CcidReceiveAnswer(CcidSlot* slot, BYTE* buffer, DWORD room, BYTE expectedType, DWORD* received) {
    for (DWORD extensions = 0;; ++extensions) {
        DWORD length = room;
        NTSTATUS status = CcidReadMessage(slot, buffer, &length);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (!IsTimeExtension(slot, buffer, length, expectedType)) {
            *received = length;
            return CcidCheckResponse(slot, buffer, length, expectedType);
        }
        if (extensions == CCID_MAX_TIME_EXTENSIONS) {
            return STATUS_IO_TIMEOUT;  // the final answer never came
        }
    }
}

void CcidBuildHeader(BYTE* message, BYTE messageType, DWORD payloadLength, const CcidSlot* slot) {
    message[CCID_OFFSET_MESSAGE_TYPE] = messageType;
    StoreLittleEndian32(&message[CCID_OFFSET_LENGTH], payloadLength);
    message[CCID_OFFSET_SLOT] = slot->slotIndex;
    message[CCID_OFFSET_SEQUENCE] = slot->sequence;
}

void CcidAdvanceSequence(CcidSlot* slot) { slot->sequence = static_cast<UCHAR>(slot->sequence + 1); }
