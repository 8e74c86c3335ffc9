// The resource manager's records and the waiting calls.
#include "resource_manager.h"

#include <algorithm>
#include <cstring>

#include "manager_inspection.h"
#include "reader_device.h"

namespace ceplatform {

// Looks up readers and card connections, judges whether a connection still reaches its card, and
// lets calls sleep until a record changes. A connection stores the reader's insertion and reset
// counters from when it was made, and comparing them with the current ones shows a card that was
// swapped or reset. Functions ending in Locked expect the caller to hold the manager's lock, while
// FindCardTarget and LostTargetAfterFailure take it themselves and must be called without it.
ResourceManager& Manager() {
    static ResourceManager* manager = new ResourceManager;  // monitor threads may outlive main
    return *manager;
}

void WakeWaitersLocked(ResourceManager& manager) {
    for (HANDLE waiter : manager.waiters) {
        SetEvent(waiter);
    }
}

PCSC_LONG NewIdLocked(ResourceManager& manager) {
    // Counting up before returning makes the first value 1, which leaves 0 free to mean that no
    // handle owns a transaction.
    return ++manager.lastId;
}

namespace {

template <typename Char>
ReaderRef FindListedAs(ResourceManager& manager, const Char* name) {
    for (const ReaderRef& reader : manager.readers) {
        // An exact comparison: unlike the introduced-name list, case matters here.
        if (NameAs<Char>(*reader) == name) {
            return reader;
        }
    }
    return nullptr;
}

}  // namespace

ReaderRef FindListedReaderLocked(ResourceManager& manager, const char* name) {
    return FindListedAs(manager, name);
}

ReaderRef FindListedReaderLocked(ResourceManager& manager, const WCHAR* name) {
    return FindListedAs(manager, name);
}

PCSC_LONG UsableConnectionLocked(ResourceManager& manager, SCARDHANDLE card, CardConnection** connection) {
    auto found = manager.connections.find(card);
    if (found == manager.connections.end()) {
        return SCARD_E_INVALID_HANDLE;
    }
    const PCSC_LONG state = ConnectionStateLocked(found->second);
    // Points into the map, so it is good only until the entry is erased and only while the lock is
    // held.
    if (state == SCARD_S_SUCCESS) {
        *connection = &found->second;
    }
    return state;
}

PCSC_LONG FindCardTarget(ResourceManager& manager, SCARDHANDLE card, CardTarget* target) {
    std::lock_guard<std::mutex> held(manager.lock);
    CardConnection* connection = nullptr;
    const PCSC_LONG usable = UsableConnectionLocked(manager, card, &connection);
    if (usable != SCARD_S_SUCCESS) {
        return usable;
    }
    const SCARDHANDLE owner = connection->reader->transactionOwner;
    if (owner != 0 && owner != card) {
        return SCARD_E_SHARING_VIOLATION;
    }
    target->reader = connection->reader;
    // Copied, because the map entry may be dropped once the lock is released; the copy's reader
    // reference keeps the record alive during the request.
    target->connection = *connection;
    target->protocol = static_cast<DWORD>(connection->reader->card.activeProtocol);
    return SCARD_S_SUCCESS;
}

PCSC_LONG LostTargetAfterFailure(ResourceManager& manager, const CardTarget& target, bool deviceAnswers, DWORD error) {
    {
        std::lock_guard<std::mutex> held(manager.lock);
        // Asked before the device error is considered, so a removed or reset card is reported as
        // such even if the device failed too.
        const PCSC_LONG state = ConnectionStateLocked(target.connection);
        if (state != SCARD_S_SUCCESS) {
            return state;
        }
    }
    if (!deviceAnswers || IsDeviceGone(error)) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    return SCARD_S_SUCCESS;
}

PCSC_LONG ConnectionStateLocked(const CardConnection& connection) {
    const ReaderRecord& reader = *connection.reader;
    if (!reader.listed || !reader.available) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    // The counter catches a swap that present alone would miss: connected at insertions 1, now at
    // 3 with a card present, is still a removed card.
    if (reader.card.insertions != connection.insertions || !reader.card.present) {
        return SCARD_W_REMOVED_CARD;
    }
    if (reader.card.resets != connection.resets) {
        return SCARD_W_RESET_CARD;
    }
    return SCARD_S_SUCCESS;
}

void DropConnectionLocked(ResourceManager& manager, SCARDHANDLE handle) {
    auto found = manager.connections.find(handle);
    if (found == manager.connections.end()) {
        return;
    }
    ReaderRecord& reader = *found->second.reader;
    if (reader.transactionOwner == handle) {
        reader.transactionOwner = 0;
    }
    if (found->second.exclusive) {
        reader.exclusive = false;
    }
    reader.connections--;
    // May release the last reference to the reader, so its fields are updated before this and not
    // touched after.
    manager.connections.erase(found);
    WakeWaitersLocked(manager);
}

bool WaitForChange(ResourceManager& manager, std::unique_lock<std::mutex>& held, DWORD milliseconds) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        return false;
    }
    // Registered before the lock is released; a wake that arrives before the wait begins leaves
    // the event set, and the wait returns at once.
    manager.waiters.push_back(event);
    held.unlock();
    WaitForSingleObject(event, milliseconds);
    held.lock();
    // Taken off the list under the lock before the handle is closed, so WakeWaitersLocked never
    // signals a closed event.
    manager.waiters.erase(std::find(manager.waiters.begin(), manager.waiters.end(), event));
    CloseHandle(event);
    // Also true after a timeout, so the caller has to check its condition and its time again.
    return true;
}

}  // namespace ceplatform

namespace platform_test {

long WaitingPcscCalls() {
    ceplatform::ResourceManager& manager = ceplatform::Manager();
    std::lock_guard<std::mutex> held(manager.lock);
    return static_cast<long>(manager.waiters.size());
}

}  // namespace platform_test
