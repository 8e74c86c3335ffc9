// SCardStatus: the reader name, the card state, the active protocol and the ATR of a connection.
#include "pcsc_manager.h"
#include "reader_device.h"
#include "resource_manager.h"
#include "result_buffers.h"

namespace ceplatform {
namespace {

// The driver's card state as the card-state bits of the application interface.
PCSC_DWORD ApplicationCardState(DWORD driverState) {
    // Each state past absent keeps the present bit and adds its own, so a caller can test one bit:
    // SCARD_NEGOTIABLE becomes 0x0004 | 0x0010 | 0x0020 = 0x0034. SCARD_UNKNOWN and SCARD_ABSENT
    // both take the default and read as absent.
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

// Hands one result to the caller as the PC/SC calls do; a missing length skips it.
PCSC_LONG CopyOut(const void* source, PCSC_DWORD count, PCSC_DWORD elementSize, void* buffer, PCSC_DWORD* length) {
    // `count` is in elements, not bytes; `elementSize` tells DeliverResult how wide one is.
    return length != nullptr ? DeliverResult(source, count, elementSize, buffer, length) : SCARD_S_SUCCESS;
}

// The card state the driver reports now, the card view brought up to date on the way.
bool ReadLiveState(ResourceManager& manager, ReaderRecord& reader, DWORD* state) {
    // RefreshCard takes manager.lock while ioLock is held, so the caller must not hold
    // manager.lock here: the mutex is not recursive, and the order is ioLock first.
    std::lock_guard<std::mutex> io(reader.ioLock);
    DWORD error = 0;
    // RefreshCard may power up a newly found card, so the state is read after it, not before.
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
        // The shared reference keeps the reader record alive once the lock is dropped, even if the
        // connection ends during the device requests.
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
        CardConnection* connection = nullptr;
        // The lock was free during the driver requests, so the connection may have ended or its
        // card changed meanwhile; the handle is looked up again before anything of the card is
        // reported.
        const PCSC_LONG usable = UsableConnectionLocked(manager, card, &connection);
        if (usable != SCARD_S_SUCCESS) {
            return usable;
        }
        // Name, ATR and protocol are copied under one hold of the lock, so they belong to the same
        // view of the card, and the caller's buffers are filled after it is released.
        name = NameAs<Char>(*reader);
        cardAtr = reader->card.atr;
        activeProtocol = reader->card.activeProtocol;
    }
    // The count includes the terminating null: a name of 8 characters is handed over as 9
    // elements.
    const PCSC_LONG nameResult = CopyOut(name.c_str(), name.size() + 1, sizeof(Char), readerName, readerNameLength);
    const PCSC_LONG atrResult = CopyOut(cardAtr.data(), cardAtr.size(), 1, atr, atrLength);
    if (state != nullptr) {
        *state = ApplicationCardState(driverState);
    }
    if (protocol != nullptr) {
        *protocol = activeProtocol;
    }
    // Both copies are tried and state and protocol are written before either failure is returned,
    // so one call can report both lengths; the name's failure wins over the ATR's.
    return nameResult != SCARD_S_SUCCESS ? nameResult : atrResult;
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
