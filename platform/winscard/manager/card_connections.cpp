// SCardConnect, SCardReconnect and SCardDisconnect. A connection is made to the card in a reader:
// the card is powered with a cold reset when it is not powered, and one of the preferred protocols
// is selected unless the card already works in one of them. A reconnection first resets or powers
// down the card as asked, then connects again the same way and takes the card as it now is.
#include "pcsc_manager.h"
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

PCSC_LONG SharingLocked(const ReaderRecord& reader, PCSC_DWORD shareMode) {
    if (reader.exclusive || (shareMode == SCARD_SHARE_EXCLUSIVE && reader.connections > 0)) {
        return SCARD_E_SHARING_VIOLATION;
    }
    return SCARD_S_SUCCESS;
}

// A card that answered with an ATR the driver cannot use is unsupported; one that did not answer
// is unresponsive.
PCSC_LONG PowerFailure(DWORD error) {
    if (IsDeviceGone(error)) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    return error == ERROR_UNRECOGNIZED_MEDIA ? SCARD_W_UNSUPPORTED_CARD : SCARD_W_UNRESPONSIVE_CARD;
}

PCSC_LONG PowerUp(ResourceManager& manager, ReaderRecord& reader) {
    std::vector<BYTE> atr;
    DWORD error = 0;
    const bool answered = PowerCard(reader.device, SCARD_COLD_RESET, &atr, &error);
    std::lock_guard<std::mutex> held(manager.lock);
    reader.card.powered = answered;
    reader.card.mute = !answered;
    reader.card.activeProtocol = 0;
    if (answered) {
        reader.card.atr = atr;
    }
    WakeWaitersLocked(manager);
    return answered ? SCARD_S_SUCCESS : PowerFailure(error);
}

PCSC_LONG ProtocolFailure(DWORD error) {
    return IsDeviceGone(error) ? SCARD_E_READER_UNAVAILABLE : SCARD_E_PROTO_MISMATCH;
}

// A card in specific mode keeps its protocol; any other is negotiated.
PCSC_LONG ChooseProtocol(HANDLE device, DWORD state, PCSC_DWORD preferred, DWORD* protocol) {
    DWORD error = 0;
    if (state != SCARD_SPECIFIC && !SelectProtocol(device, static_cast<DWORD>(preferred), &error)) {
        return ProtocolFailure(error);
    }
    if (!ReadActiveProtocol(device, protocol, &error)) {
        return ProtocolFailure(error);
    }
    return (*protocol & preferred) != 0 ? SCARD_S_SUCCESS : SCARD_E_PROTO_MISMATCH;
}

// Makes the card ready for a connection; the caller holds the reader's ioLock.
PCSC_LONG PrepareCard(ResourceManager& manager, ReaderRecord& reader, PCSC_DWORD preferred, DWORD* protocol) {
    if (!RefreshCard(manager, reader)) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    DWORD state = SCARD_UNKNOWN;
    DWORD error = 0;
    if (!ReadCardState(reader.device, &state, &error)) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    if (state <= SCARD_ABSENT) {
        return SCARD_E_NO_SMARTCARD;
    }
    if (state < SCARD_NEGOTIABLE) {
        const PCSC_LONG powered = PowerUp(manager, reader);
        if (powered != SCARD_S_SUCCESS) {
            return powered;
        }
        if (!ReadCardState(reader.device, &state, &error)) {
            return SCARD_E_READER_UNAVAILABLE;
        }
    }
    return ChooseProtocol(reader.device, state, preferred, protocol);
}

PCSC_LONG AddConnectionLocked(ResourceManager& manager, SCARDCONTEXT context, const ReaderRef& reader,
                              PCSC_DWORD shareMode, DWORD protocol, SCARDHANDLE* card) {
    if (manager.contexts.count(context) == 0) {
        return SCARD_E_INVALID_HANDLE;
    }
    if (!reader->listed || !reader->available) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    const PCSC_LONG sharing = SharingLocked(*reader, shareMode);
    if (sharing != SCARD_S_SUCCESS) {
        return sharing;
    }
    const bool exclusive = shareMode == SCARD_SHARE_EXCLUSIVE;
    const SCARDHANDLE id = NewIdLocked(manager);
    manager.connections[id] = {context, reader, exclusive, reader->card.insertions, reader->card.resets};
    reader->connections++;
    reader->exclusive = exclusive;
    reader->card.activeProtocol = protocol;
    WakeWaitersLocked(manager);
    *card = id;
    return SCARD_S_SUCCESS;
}

PCSC_LONG CheckConnectArguments(PCSC_DWORD shareMode, PCSC_DWORD preferred) {
    if ((shareMode != SCARD_SHARE_SHARED && shareMode != SCARD_SHARE_EXCLUSIVE) || preferred == 0) {
        return SCARD_E_INVALID_VALUE;
    }
    return SCARD_S_SUCCESS;
}

template <typename Char>
PCSC_LONG ConnectAs(SCARDCONTEXT context, const Char* readerName, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols,
                    SCARDHANDLE* card, PCSC_DWORD* activeProtocol) {
    if (readerName == nullptr || card == nullptr || activeProtocol == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    const PCSC_DWORD preferred = preferredProtocols & kPcscProtocolsCarried;
    const PCSC_LONG arguments = CheckConnectArguments(shareMode, preferred);
    if (arguments != SCARD_S_SUCCESS) {
        return arguments;
    }
    if (IsValidContext(context) != SCARD_S_SUCCESS) {
        return SCARD_E_INVALID_HANDLE;
    }
    SyncReaders();
    ResourceManager& manager = Manager();
    ReaderRef reader;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        reader = FindListedReaderLocked(manager, readerName);
        if (reader == nullptr) {
            return SCARD_E_UNKNOWN_READER;
        }
        if (!reader->available) {
            return SCARD_E_READER_UNAVAILABLE;
        }
        const PCSC_LONG sharing = SharingLocked(*reader, shareMode);
        if (sharing != SCARD_S_SUCCESS) {
            return sharing;
        }
    }
    std::lock_guard<std::mutex> io(reader->ioLock);
    if (reader->device == nullptr) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    DWORD protocol = 0;
    const PCSC_LONG prepared = PrepareCard(manager, *reader, preferred, &protocol);
    if (prepared != SCARD_S_SUCCESS) {
        return prepared;
    }
    std::lock_guard<std::mutex> held(manager.lock);
    const PCSC_LONG added = AddConnectionLocked(manager, context, reader, shareMode, protocol, card);
    if (added == SCARD_S_SUCCESS) {
        *activeProtocol = protocol;
    }
    return added;
}

// Whether the connection may go on with the reader as it is and the share mode it asks for now;
// `sameCard` tells whether its card is still in the reader.
PCSC_LONG CheckReconnectLocked(ResourceManager& manager, SCARDHANDLE card, PCSC_DWORD shareMode, ReaderRef* reader,
                               bool* sameCard) {
    auto found = manager.connections.find(card);
    if (found == manager.connections.end()) {
        return SCARD_E_INVALID_HANDLE;
    }
    const CardConnection& connection = found->second;
    *reader = connection.reader;
    if (!(*reader)->listed || !(*reader)->available) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    const SCARDHANDLE owner = (*reader)->transactionOwner;
    const bool othersExclusive = (*reader)->exclusive && !connection.exclusive;
    const bool othersConnected = (*reader)->connections > 1;
    if ((owner != 0 && owner != card) || othersExclusive || (shareMode == SCARD_SHARE_EXCLUSIVE && othersConnected)) {
        return SCARD_E_SHARING_VIOLATION;
    }
    *sameCard = connection.insertions == (*reader)->card.insertions && (*reader)->card.present;
    return SCARD_S_SUCCESS;
}

// The connection takes the card as it is now: reset and reinsertions before are acknowledged.
PCSC_LONG RenewConnectionLocked(ResourceManager& manager, SCARDHANDLE card, PCSC_DWORD shareMode, DWORD protocol) {
    auto found = manager.connections.find(card);
    if (found == manager.connections.end()) {
        return SCARD_E_INVALID_HANDLE;  // its context was released meanwhile
    }
    CardConnection& connection = found->second;
    ReaderRecord& reader = *connection.reader;
    connection.insertions = reader.card.insertions;
    connection.resets = reader.card.resets;
    connection.exclusive = shareMode == SCARD_SHARE_EXCLUSIVE;
    reader.exclusive = connection.exclusive;
    reader.card.activeProtocol = protocol;
    WakeWaitersLocked(manager);
    return SCARD_S_SUCCESS;
}

}  // namespace

PCSC_LONG Connect(SCARDCONTEXT context, const char* readerName, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols,
                  SCARDHANDLE* card, PCSC_DWORD* activeProtocol) {
    return ConnectAs(context, readerName, shareMode, preferredProtocols, card, activeProtocol);
}

PCSC_LONG Connect(SCARDCONTEXT context, const WCHAR* readerName, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols,
                  SCARDHANDLE* card, PCSC_DWORD* activeProtocol) {
    return ConnectAs(context, readerName, shareMode, preferredProtocols, card, activeProtocol);
}

// SCARD_RESET_CARD is a warm reset; SCARD_UNPOWER_CARD powers the card down and the connection
// powers it up again (cold reset). Either reaches every other connection to the card as
// SCARD_W_RESET_CARD. A card that was swapped meanwhile is not reset: the connection takes it.
PCSC_LONG Reconnect(SCARDHANDLE card, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols, PCSC_DWORD initialization,
                    PCSC_DWORD* activeProtocol) {
    if (activeProtocol == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    const PCSC_DWORD preferred = preferredProtocols & kPcscProtocolsCarried;
    const PCSC_LONG arguments = CheckConnectArguments(shareMode, preferred);
    if (arguments != SCARD_S_SUCCESS || initialization > SCARD_EJECT_CARD) {
        return arguments != SCARD_S_SUCCESS ? arguments : SCARD_E_INVALID_VALUE;
    }
    ResourceManager& manager = Manager();
    ReaderRef reader;
    bool sameCard = false;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        const PCSC_LONG allowed = CheckReconnectLocked(manager, card, shareMode, &reader, &sameCard);
        if (allowed != SCARD_S_SUCCESS) {
            return allowed;
        }
    }
    std::lock_guard<std::mutex> io(reader->ioLock);
    if (reader->device == nullptr) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    if (sameCard) {
        DisposeCard(manager, *reader, initialization);
    }
    DWORD protocol = 0;
    const PCSC_LONG prepared = PrepareCard(manager, *reader, preferred, &protocol);
    if (prepared != SCARD_S_SUCCESS) {
        return prepared;
    }
    std::lock_guard<std::mutex> held(manager.lock);
    const PCSC_LONG renewed = RenewConnectionLocked(manager, card, shareMode, protocol);
    if (renewed == SCARD_S_SUCCESS) {
        *activeProtocol = protocol;
    }
    return renewed;
}

// SCARD_EJECT_CARD leaves the card as it is: the platform's readers have no eject mechanism.
PCSC_LONG Disconnect(SCARDHANDLE card, PCSC_DWORD disposition) {
    if (disposition > SCARD_EJECT_CARD) {
        return SCARD_E_INVALID_VALUE;
    }
    ResourceManager& manager = Manager();
    ReaderRef reader;
    bool sameCard = false;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        auto found = manager.connections.find(card);
        if (found == manager.connections.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        reader = found->second.reader;
        sameCard = ConnectionStateLocked(found->second) == SCARD_S_SUCCESS;
        DropConnectionLocked(manager, card);
    }
    if (sameCard) {
        std::lock_guard<std::mutex> io(reader->ioLock);
        DisposeCard(manager, *reader, disposition);
    }
    return SCARD_S_SUCCESS;
}

}  // namespace ceplatform
