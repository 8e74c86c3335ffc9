// The resource manager's records and the waiting calls.
#include "resource_manager.h"

#include <algorithm>
#include <cstring>

#include "manager_inspection.h"

namespace ceplatform {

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
    return ++manager.lastId;
}

ReaderRef FindListedReaderLocked(ResourceManager& manager, const char* name) {
    for (const ReaderRef& reader : manager.readers) {
        if (std::strcmp(reader->name.c_str(), name) == 0) {
            return reader;
        }
    }
    return nullptr;
}

PCSC_LONG ConnectionStateLocked(const CardConnection& connection) {
    const ReaderRecord& reader = *connection.reader;
    if (!reader.listed || !reader.available) {
        return SCARD_E_READER_UNAVAILABLE;
    }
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
    manager.connections.erase(found);
    WakeWaitersLocked(manager);
}

bool WaitForChange(ResourceManager& manager, std::unique_lock<std::mutex>& held, DWORD milliseconds) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        return false;
    }
    manager.waiters.push_back(event);
    held.unlock();
    WaitForSingleObject(event, milliseconds);
    held.lock();
    manager.waiters.erase(std::find(manager.waiters.begin(), manager.waiters.end(), event));
    CloseHandle(event);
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
