// SCardTransmit: the command goes to the driver behind the 8-byte SCARD_IO_REQUEST header of the
// smart-card device interface, whatever the width of the application's header, and the response
// comes back without it. The driver always gets room for the longest response, so that a receive
// buffer too small for the answer learns the length the answer needs.
#include <cstring>

#include "pcsc_manager.h"
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

// A failed exchange with reader and card still in place.
PCSC_LONG ExchangeFailure(DWORD error) {
    return error == ERROR_INSUFFICIENT_BUFFER ? SCARD_E_INSUFFICIENT_BUFFER : SCARD_E_NOT_TRANSACTED;
}

}  // namespace

PCSC_LONG Transmit(SCARDHANDLE card, const PCSC_IO_REQUEST* sendHeader, const BYTE* command, PCSC_DWORD commandLength,
                   PCSC_IO_REQUEST* receiveHeader, BYTE* response, PCSC_DWORD* responseLength) {
    if (sendHeader == nullptr || command == nullptr || commandLength == 0 || response == nullptr ||
        responseLength == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (commandLength > MAX_BUFFER_SIZE_EXTENDED) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    ResourceManager& manager = Manager();
    CardTarget target;
    const PCSC_LONG found = FindCardTarget(manager, card, &target);
    if (found != SCARD_S_SUCCESS) {
        return found;
    }
    const DWORD protocol = target.protocol;
    if (sendHeader->dwProtocol != protocol) {
        return SCARD_E_PROTO_MISMATCH;
    }
    const DWORD room = MAX_BUFFER_SIZE_EXTENDED;
    std::vector<BYTE> answer;
    DWORD error = 0;
    bool sent = false;
    bool deviceAnswers = true;
    {
        std::lock_guard<std::mutex> io(target.reader->ioLock);
        if (target.reader->device == nullptr) {
            return SCARD_E_READER_UNAVAILABLE;
        }
        sent = TransmitApdu(target.reader->device, protocol, command, static_cast<DWORD>(commandLength), room, &answer,
                            &error);
        if (!sent) {
            deviceAnswers = RefreshCard(manager, *target.reader);
        }
    }
    if (!sent) {
        const PCSC_LONG lost = LostTargetAfterFailure(manager, target, deviceAnswers, error);
        return lost != SCARD_S_SUCCESS ? lost : ExchangeFailure(error);
    }
    const PCSC_DWORD callerRoom = *responseLength;
    *responseLength = answer.size();
    if (answer.size() > callerRoom) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (!answer.empty()) {
        std::memcpy(response, answer.data(), answer.size());
    }
    if (receiveHeader != nullptr) {
        *receiveHeader = {protocol, sizeof(PCSC_IO_REQUEST)};
    }
    return SCARD_S_SUCCESS;
}

}  // namespace ceplatform
