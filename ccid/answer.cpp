// The answer side of an exchange: reading past interim time-extension answers and late answers of
// earlier commands to the final one.
#include <ntstatus.h>

#include "command_exchange.h"
#include "message.h"
#include "transport.h"

NTSTATUS CcidReceiveAnswer(CcidSlot* slot, BYTE* buffer, DWORD room, BYTE expectedType, bool exactLength,
                           DWORD* received) {
    DWORD extensions = 0;
    DWORD foreign = 0;
    for (;;) {
        DWORD length = room;
        BOOL overrun = FALSE;
        NTSTATUS status = CcidReadAnswerMessage(slot, buffer, &length, &overrun);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (length >= CCID_HEADER_SIZE) {
            // A whole message that is not an answer to the slot's current command: a late answer
            // to an earlier command (another bSeq) or a message for another slot.
            if (buffer[CCID_OFFSET_SEQUENCE] != slot->awaitedSequence || buffer[CCID_OFFSET_SLOT] != slot->slotIndex) {
                if (++foreign > CCID_MAX_STALE_ANSWERS) {
                    return STATUS_UNSUCCESSFUL;  // the pipe holds nothing but other commands' answers
                }
                continue;
            }
            // An interim answer to the current command: right type, bmCommandStatus 2. The reader
            // is still working and sends its final answer, with the same bSeq, later.
            if (buffer[CCID_OFFSET_MESSAGE_TYPE] == expectedType &&
                (buffer[CCID_OFFSET_STATUS] >> CCID_COMMAND_STATUS_SHIFT) == CCID_COMMAND_TIME_EXTENSION) {
                if (extensions++ == CCID_MAX_TIME_EXTENSIONS) {
                    return STATUS_IO_TIMEOUT;  // the final answer never came
                }
                continue;
            }
        }
        *received = length;
        status = CcidCheckResponse(slot, buffer, length, expectedType);
        if (status == STATUS_SUCCESS && exactLength && overrun) {
            status = STATUS_DEVICE_PROTOCOL_ERROR;
        }
        return status;
    }
}
