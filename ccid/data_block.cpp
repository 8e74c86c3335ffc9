// The CCID commands whose answer the caller reads with a call of its own: PC_to_RDR_XfrBlock with
// RDR_to_PC_DataBlock, and PC_to_RDR_Escape with RDR_to_PC_Escape. Each message is built or
// gathered in a heap buffer that lives only for the call.
#include <string.h>

#include <ntstatus.h>

#include "command_exchange.h"
#include "message.h"
#include "transport.h"

namespace {

// Largest payload whose message size (payload + header) a 32-bit count can hold.
const DWORD MAX_PAYLOAD_LENGTH = 0xFFFFFFFFu - CCID_HEADER_SIZE;

BYTE* AllocateMessage(DWORD payloadLength) {
    if (payloadLength > MAX_PAYLOAD_LENGTH) {
        return NULL;
    }
    return static_cast<BYTE*>(LocalAlloc(LPTR, CCID_HEADER_SIZE + payloadLength));
}

// Sends one command with payload and leaves its exchange open for the receive that follows.
NTSTATUS SendDataCommand(CcidSlot* slot, BYTE messageType, const UCHAR* data, DWORD length, BYTE byte7,
                         USHORT bytes8And9) {
    BYTE* message = AllocateMessage(length);
    if (message == NULL) {
        return STATUS_NO_MEMORY;
    }
    CcidBuildHeader(message, messageType, length, slot);
    message[CCID_OFFSET_BWI] = byte7;
    StoreLittleEndian16(&message[CCID_OFFSET_LEVEL_PARAMETER], bytes8And9);
    if (data != NULL && length > 0) {
        memcpy(&message[CCID_HEADER_SIZE], data, length);
    }
    CcidExchangeBegin(slot);
    NTSTATUS status = CcidWriteMessage(slot, message, CCID_HEADER_SIZE + length);
    if (status != STATUS_SUCCESS) {
        CcidExchangeEnd(slot);  // no answer to wait for
    }
    LocalFree(message);
    return status;
}

NTSTATUS ReceiveIntoMessage(CcidSlot* slot, BYTE messageType, BYTE* message, DWORD room, PUCHAR data, DWORD* length,
                            UCHAR* chainParameter) {
    DWORD received = 0;
    NTSTATUS status = CcidReceiveAnswer(slot, message, CCID_HEADER_SIZE + room, messageType, true, &received);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    DWORD payloadLength = received - CCID_HEADER_SIZE;
    if (data != NULL) {
        memcpy(data, &message[CCID_HEADER_SIZE], payloadLength);
    }
    if (chainParameter != NULL) {
        *chainParameter = message[CCID_OFFSET_CHAIN_PARAMETER];
    }
    *length = payloadLength;
    return STATUS_SUCCESS;
}

// Reads the answer to the slot's open exchange and closes the exchange, on every path.
NTSTATUS ReceiveDataAnswer(CcidSlot* slot, BYTE messageType, PUCHAR data, DWORD* length, UCHAR* chainParameter) {
    CcidExchangeBegin(slot);
    DWORD room = *length;
    NTSTATUS status = STATUS_NO_MEMORY;
    BYTE* message = AllocateMessage(room);
    if (message != NULL) {
        status = ReceiveIntoMessage(slot, messageType, message, room, data, length, chainParameter);
        LocalFree(message);
    }
    CcidExchangeEnd(slot);
    return status;
}

}  // namespace

NTSTATUS CcidSendXfrBlock(CcidSlot* slot, const UCHAR* data, DWORD length, USHORT levelParameter) {
    const BYTE blockWaitingInteger = 0;
    return SendDataCommand(slot, PC_TO_RDR_XFR_BLOCK, data, length, blockWaitingInteger, levelParameter);
}

NTSTATUS CcidReceiveDataBlock(CcidSlot* slot, PUCHAR data, DWORD* length, UCHAR* chainParameter) {
    return ReceiveDataAnswer(slot, RDR_TO_PC_DATA_BLOCK, data, length, chainParameter);
}

NTSTATUS CcidSendEscape(CcidSlot* slot, const UCHAR* data, DWORD length) {
    return SendDataCommand(slot, PC_TO_RDR_ESCAPE, data, length, 0, 0);
}

NTSTATUS CcidReceiveEscape(CcidSlot* slot, PUCHAR data, DWORD* length) {
    return ReceiveDataAnswer(slot, RDR_TO_PC_ESCAPE, data, length, NULL);
}
