// Transactions: one connection of a reader at a time holds the card. A second connection's
// SCardBeginTransaction waits until the first ends its transaction or disconnects; meanwhile the
// other connections cannot transmit.
#include "pcsc_manager.h"
#include "resource_manager.h"

namespace ceplatform {

PCSC_LONG BeginTransaction(SCARDHANDLE card) {
    ResourceManager& manager = Manager();
    std::unique_lock<std::mutex> held(manager.lock);
    for (;;) {
        CardConnection* connection = nullptr;
        const PCSC_LONG usable = UsableConnectionLocked(manager, card, &connection);
        if (usable != SCARD_S_SUCCESS) {
            return usable;
        }
        ReaderRecord& reader = *connection->reader;
        if (reader.transactionOwner == 0 || reader.transactionOwner == card) {
            reader.transactionOwner = card;
            return SCARD_S_SUCCESS;
        }
        if (!WaitForChange(manager, held, INFINITE)) {
            return SCARD_E_NO_MEMORY;
        }
    }
}

// A reset or power-down on the way out reaches every connection to the card, this one included.
PCSC_LONG EndTransaction(SCARDHANDLE card, PCSC_DWORD disposition) {
    if (disposition > SCARD_EJECT_CARD) {
        return SCARD_E_INVALID_VALUE;
    }
    ResourceManager& manager = Manager();
    ReaderRef reader;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        auto found = manager.connections.find(card);
        if (found == manager.connections.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        reader = found->second.reader;
        if (reader->transactionOwner != card) {
            return SCARD_E_NOT_TRANSACTED;
        }
        reader->transactionOwner = 0;
        WakeWaitersLocked(manager);
        const PCSC_LONG connection = ConnectionStateLocked(found->second);
        if (connection != SCARD_S_SUCCESS) {
            return connection;
        }
    }
    std::lock_guard<std::mutex> io(reader->ioLock);
    DisposeCard(manager, *reader, disposition);
    return SCARD_S_SUCCESS;
}

}  // namespace ceplatform
