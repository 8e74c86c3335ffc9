// Application contexts. Releasing a context ends its card connections and wakes its waiting
// calls; releasing the last one closes the reader devices.
#include "pcsc_manager.h"
#include "resource_manager.h"
#include "result_buffers.h"
#include "scenario_boot.h"

namespace ceplatform {

// Arguments are checked before BootFromScenario runs, so a call with a null pointer or an unknown
// scope starts nothing.
PCSC_LONG EstablishContext(PCSC_DWORD scope, SCARDCONTEXT* context) {
    if (context == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_TERMINAL && scope != SCARD_SCOPE_SYSTEM) {
        return SCARD_E_INVALID_VALUE;
    }
    if (!BootFromScenario()) {
        return SCARD_E_NO_SERVICE;
    }
    ResourceManager& manager = Manager();
    {
        std::lock_guard<std::mutex> held(manager.lock);
        const SCARDCONTEXT id = NewIdLocked(manager);
        // The context must be registered before SyncReaders runs, because that opens reader
        // devices only while `contexts` is not empty.
        manager.contexts[id] = ContextRecord();
        *context = id;
    }
    // Called with manager.lock released: SyncReaders takes lifecycleLock and then manager.lock
    // itself. A reader that does not open leaves the result a success.
    SyncReaders();
    return SCARD_S_SUCCESS;
}

PCSC_LONG ReleaseContext(SCARDCONTEXT context) {
    ResourceManager& manager = Manager();
    {
        std::lock_guard<std::mutex> held(manager.lock);
        if (manager.contexts.erase(context) == 0) {
            return SCARD_E_INVALID_HANDLE;
        }
        // The handles are gathered first, so that the walk over `connections` is over before
        // DropConnectionLocked is called for any of them.
        std::vector<SCARDHANDLE> cards;
        for (const auto& entry : manager.connections) {
            if (entry.second.context == context) {
                cards.push_back(entry.first);
            }
        }
        for (SCARDHANDLE card : cards) {
            DropConnectionLocked(manager, card);
        }
        WakeWaitersLocked(manager);
    }
    // Outside the block because it takes lifecycleLock before manager.lock. It checks again that
    // no context is left, so one established in between keeps the readers open.
    ShutDownReadersIfUnused();
    return SCARD_S_SUCCESS;
}

PCSC_LONG IsValidContext(SCARDCONTEXT context) {
    ResourceManager& manager = Manager();
    std::lock_guard<std::mutex> held(manager.lock);
    return manager.contexts.count(context) != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

PCSC_LONG CancelContextWaits(SCARDCONTEXT context) {
    ResourceManager& manager = Manager();
    std::lock_guard<std::mutex> held(manager.lock);
    auto found = manager.contexts.find(context);
    if (found == manager.contexts.end()) {
        return SCARD_E_INVALID_HANDLE;
    }
    // The count is raised before the wake-up and under the same lock, so a woken call that takes
    // the lock finds the new value. With no call waiting, the result is still success.
    found->second.cancels++;
    WakeWaitersLocked(manager);
    return SCARD_S_SUCCESS;
}

// The block stays the caller's whatever becomes of the context it came from.
PCSC_LONG FreeMemory(SCARDCONTEXT, const void* memory) {
    ReleaseResult(memory);
    return SCARD_S_SUCCESS;
}

}  // namespace ceplatform
