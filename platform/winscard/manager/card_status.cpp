// SCardStatus: the reader name, the card state, the active protocol and the ATR of a connection.
#include <cstring>

#include "pcsc_manager.h"
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

// The driver's card state as the card-state bits of the application interface.
PCSC_DWORD ApplicationCardState(DWORD driverState) {
    switch (driverState) {
    case SCARD_PRESENT:
        return kPcscCardPresent;
    case SCARD_SWALLOWED:
        return kPcscCardPresent | kPcscCardSwallowed;
    case SCARD_POWERED:
        return kPcscCardPresent | kPcscCardPowered;
    case SCARD_NEGOTIABLE:
        return kPcscCardPresent | kPcscCardPowered | kPcscCardNegotiable;
    case SCARD_SPECIFIC:
        return kPcscCardPresent | kPcscCardPowered | kPcscCardSpecific;
    default:
        return kPcscCardAbsent;
    }
}

// Stores the count of `source` elements behind `length`, and the elements themselves when there
// is a buffer; false when the buffer is too small for them.
bool CopyOut(const void* source, PCSC_DWORD count, size_t elementSize, void* buffer, PCSC_DWORD* length) {
    if (length == nullptr) {
        return true;
    }
    const PCSC_DWORD room = *length;
    *length = count;
    if (buffer == nullptr) {
        return true;
    }
    if (room < count) {
        return false;
    }
    if (count != 0) {
        std::memcpy(buffer, source, count * elementSize);
    }
    return true;
}

// The card state the driver reports now, the card view brought up to date on the way.
bool ReadLiveState(ResourceManager& manager, ReaderRecord& reader, DWORD* state) {
    std::lock_guard<std::mutex> io(reader.ioLock);
    DWORD error = 0;
    return RefreshCard(manager, reader) && ReadCardState(reader.device, state, &error);
}

template <typename Char>
PCSC_LONG CardStatusAs(SCARDHANDLE card, Char* readerName, PCSC_DWORD* readerNameLength, PCSC_DWORD* state,
                       PCSC_DWORD* protocol, BYTE* atr, PCSC_DWORD* atrLength) {
    ResourceManager& manager = Manager();
    ReaderRef reader;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        auto found = manager.connections.find(card);
        if (found == manager.connections.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        reader = found->second.reader;
    }
    DWORD driverState = SCARD_UNKNOWN;
    if (!ReadLiveState(manager, *reader, &driverState)) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    std::basic_string<Char> name;
    std::vector<BYTE> cardAtr;
    PCSC_DWORD activeProtocol = 0;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        auto found = manager.connections.find(card);
        if (found == manager.connections.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        const PCSC_LONG connection = ConnectionStateLocked(found->second);
        if (connection != SCARD_S_SUCCESS) {
            return connection;
        }
        name = NameAs<Char>(*reader);
        cardAtr = reader->card.atr;
        activeProtocol = reader->card.activeProtocol;
    }
    const bool nameFits = CopyOut(name.c_str(), name.size() + 1, sizeof(Char), readerName, readerNameLength);
    const bool atrFits = CopyOut(cardAtr.data(), cardAtr.size(), 1, atr, atrLength);
    if (state != nullptr) {
        *state = ApplicationCardState(driverState);
    }
    if (protocol != nullptr) {
        *protocol = activeProtocol;
    }
    return nameFits && atrFits ? SCARD_S_SUCCESS : SCARD_E_INSUFFICIENT_BUFFER;
}

}  // namespace

PCSC_LONG CardStatus(SCARDHANDLE card, char* readerName, PCSC_DWORD* readerNameLength, PCSC_DWORD* state,
                     PCSC_DWORD* protocol, BYTE* atr, PCSC_DWORD* atrLength) {
    return CardStatusAs(card, readerName, readerNameLength, state, protocol, atr, atrLength);
}

PCSC_LONG CardStatus(SCARDHANDLE card, WCHAR* readerName, PCSC_DWORD* readerNameLength, PCSC_DWORD* state,
                     PCSC_DWORD* protocol, BYTE* atr, PCSC_DWORD* atrLength) {
    return CardStatusAs(card, readerName, readerNameLength, state, protocol, atr, atrLength);
}

}  // namespace ceplatform
