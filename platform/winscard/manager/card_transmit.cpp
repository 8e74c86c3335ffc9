// SCardTransmit: the command goes to the driver behind the 8-byte SCARD_IO_REQUEST header of the
// smart-card device interface, whatever the width of the application's header, and the response
// comes back without it.
#include <algorithm>
#include <cstring>

#include "pcsc_manager.h"
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

struct TransmitTarget {
    ReaderRef reader;
    CardConnection connection;
    DWORD protocol;
};

PCSC_LONG FindTarget(ResourceManager& manager, SCARDHANDLE card, TransmitTarget* target) {
    std::lock_guard<std::mutex> held(manager.lock);
    auto found = manager.connections.find(card);
    if (found == manager.connections.end()) {
        return SCARD_E_INVALID_HANDLE;
    }
    const PCSC_LONG connection = ConnectionStateLocked(found->second);
    if (connection != SCARD_S_SUCCESS) {
        return connection;
    }
    const SCARDHANDLE owner = found->second.reader->transactionOwner;
    if (owner != 0 && owner != card) {
        return SCARD_E_SHARING_VIOLATION;
    }
    target->reader = found->second.reader;
    target->connection = found->second;
    target->protocol = static_cast<DWORD>(found->second.reader->card.activeProtocol);
    return SCARD_S_SUCCESS;
}

// After a failed exchange: a reader or card that went away says so; otherwise the exchange failed.
PCSC_LONG ExchangeFailure(ResourceManager& manager, const CardConnection& connection, bool deviceAnswers,
                          DWORD error) {
    {
        std::lock_guard<std::mutex> held(manager.lock);
        const PCSC_LONG state = ConnectionStateLocked(connection);
        if (state != SCARD_S_SUCCESS) {
            return state;
        }
    }
    if (!deviceAnswers || IsDeviceGone(error)) {
        return SCARD_E_READER_UNAVAILABLE;
    }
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
    TransmitTarget target;
    const PCSC_LONG found = FindTarget(manager, card, &target);
    if (found != SCARD_S_SUCCESS) {
        return found;
    }
    const DWORD protocol = target.protocol;
    if (sendHeader->dwProtocol != protocol) {
        return SCARD_E_PROTO_MISMATCH;
    }
    const DWORD room = static_cast<DWORD>(std::min<PCSC_DWORD>(*responseLength, MAX_BUFFER_SIZE_EXTENDED));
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
        return ExchangeFailure(manager, target.connection, deviceAnswers, error);
    }
    if (!answer.empty()) {
        std::memcpy(response, answer.data(), answer.size());
    }
    *responseLength = answer.size();
    if (receiveHeader != nullptr) {
        *receiveHeader = {protocol, sizeof(PCSC_IO_REQUEST)};
    }
    return SCARD_S_SUCCESS;
}

}  // namespace ceplatform
