// The CCID commands whose answer comes back within the same call: power on, power off, get slot
// status and set parameters. Command and answer live in fixed buffers of the call.
#include <string.h>

#include <ntstatus.h>

#include "command_exchange.h"
#include "message.h"
#include "reader_operations.h"
#include "transport.h"

namespace {

const DWORD POWER_ON_ANSWER_ROOM = CCID_HEADER_SIZE + MAX_ATR_LENGTH;
const DWORD SLOT_STATUS_ANSWER_ROOM = CCID_HEADER_SIZE;
const DWORD PARAMETERS_ANSWER_ROOM = CCID_HEADER_SIZE + SET_PARAMETERS_MAX_LENGTH;

// Sends a whole command and reads its final answer, as one exchange on the device.
NTSTATUS RunCommand(CcidSlot* slot, const BYTE* command, DWORD commandLength, BYTE* answer, DWORD room,
                    BYTE expectedType, DWORD* received) {
    CcidExchangeBegin(slot);
    NTSTATUS status = CcidWriteMessage(slot, command, commandLength);
    if (status == STATUS_SUCCESS) {
        status = CcidReceiveAnswer(slot, answer, room, expectedType, false, received);
    }
    CcidExchangeEnd(slot);
    return status;
}

// A command without payload whose last three header bytes are 0, answered by RDR_to_PC_SlotStatus.
NTSTATUS RunSlotStatusCommand(CcidSlot* slot, BYTE messageType, BYTE* answer) {
    BYTE command[CCID_HEADER_SIZE] = {};
    CcidBuildHeader(command, messageType, 0, slot);
    DWORD received = 0;
    return RunCommand(slot, command, sizeof(command), answer, SLOT_STATUS_ANSWER_ROOM, RDR_TO_PC_SLOT_STATUS,
                      &received);
}

NTSTATUS ProtocolNumber(DWORD activeProtocol, BYTE* protocolNumber) {
    switch (activeProtocol) {
        case SCARD_PROTOCOL_T0:
            *protocolNumber = CCID_PROTOCOL_T0;
            return STATUS_SUCCESS;
        case SCARD_PROTOCOL_T1:
            *protocolNumber = CCID_PROTOCOL_T1;
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS CcidPowerOff(CcidSlot* slot) {
    BYTE answer[SLOT_STATUS_ANSWER_ROOM] = {};
    NTSTATUS status = RunSlotStatusCommand(slot, PC_TO_RDR_ICC_POWER_OFF, answer);
    return status;
}

NTSTATUS CcidGetSlotStatus(CcidSlot* slot, UCHAR* iccStatus) {
    BYTE answer[SLOT_STATUS_ANSWER_ROOM] = {};
    NTSTATUS status = RunSlotStatusCommand(slot, PC_TO_RDR_GET_SLOT_STATUS, answer);
    if (status == STATUS_SUCCESS) {
        *iccStatus = static_cast<UCHAR>(answer[CCID_OFFSET_STATUS] & CCID_ICC_STATUS_MASK);
    }
    return status;
}

NTSTATUS CcidPowerOn(CcidSlot* slot, BOOL warm, PUCHAR atr, DWORD* atrLength) {
    if (!warm) {
        // A cold start: the card is switched off and left unpowered for a moment before the new
        // activation, whatever the power-off answered.
        (void)CcidPowerOff(slot);
        Sleep(CCID_COLD_START_PAUSE_MS);
    }
    BYTE command[CCID_HEADER_SIZE] = {};
    CcidBuildHeader(command, PC_TO_RDR_ICC_POWER_ON, 0, slot);
    command[CCID_OFFSET_POWER_SELECT] = 0;  // automatic voltage selection
    BYTE answer[POWER_ON_ANSWER_ROOM] = {};
    DWORD received = 0;
    NTSTATUS status =
        RunCommand(slot, command, sizeof(command), answer, sizeof(answer), RDR_TO_PC_DATA_BLOCK, &received);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    DWORD atrBytes = received - CCID_HEADER_SIZE;
    if (*atrLength < atrBytes) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        memcpy(atr, &answer[CCID_HEADER_SIZE], atrBytes);
        *atrLength = atrBytes;
    }
    return status;
}

NTSTATUS CcidSetParameters(ReaderContext* reader) {
    CcidSlot* slot = reader->slot;
    BYTE protocolNumber = 0;
    NTSTATUS status = ProtocolNumber(reader->cardCaps.activeProtocol, &protocolNumber);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    BYTE command[CCID_HEADER_SIZE + SET_PARAMETERS_MAX_LENGTH] = {};
    DWORD payloadLength = BuildSetParametersPayload(reader, &command[CCID_HEADER_SIZE]);
    CcidBuildHeader(command, PC_TO_RDR_SET_PARAMETERS, payloadLength, slot);
    command[CCID_OFFSET_PROTOCOL_NUMBER] = protocolNumber;
    BYTE answer[PARAMETERS_ANSWER_ROOM] = {};
    DWORD received = 0;
    status = RunCommand(slot, command, CCID_HEADER_SIZE + payloadLength, answer, sizeof(answer), RDR_TO_PC_PARAMETERS,
                        &received);
    return status;
}
