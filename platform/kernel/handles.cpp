// The handle table: every event, thread, message queue and notification handle the platform has
// given out and not yet seen closed. Handle values are never reused, so a stale handle is refused
// rather than reaching a newer object.
#include <unordered_map>

#include "kernel_objects.h"
#include "platform_test.h"

namespace ceplatform {
namespace {

// Handles are multiples of 4, as on the device, and never 0 or INVALID_HANDLE_VALUE.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, ObjectRef> objects;
    uintptr_t nextHandle = kFirstHandle;
};

// Never destroyed: detached threads may still finish while the process exits.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

std::mutex& KernelLock() {
    return Table().lock;
}

HANDLE InsertHandleLocked(ObjectRef object) {
    HandleTable& table = Table();
    uintptr_t value = table.nextHandle;
    table.nextHandle += kHandleStep;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

ObjectRef LookupHandleLocked(HANDLE handle, ObjectKind kind) {
    HandleTable& table = Table();
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end() || found->second->kind != kind) {
        return nullptr;
    }
    return found->second;
}

std::vector<ObjectRef> ObjectsOfKindLocked(ObjectKind kind) {
    std::vector<ObjectRef> matching;
    for (const auto& entry : Table().objects) {
        if (entry.second->kind == kind) {
            matching.push_back(entry.second);
        }
    }
    return matching;
}

}  // namespace ceplatform

using namespace ceplatform;

BOOL CloseHandle(HANDLE object) {
    ObjectRef closed;  // released after the lock, in case it was the last reference
    {
        std::lock_guard<std::mutex> guard(KernelLock());
        HandleTable& table = Table();
        auto found = table.objects.find(reinterpret_cast<uintptr_t>(object));
        if (found == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        closed = std::move(found->second);
        table.objects.erase(found);
        closed->OnClose();
    }
    return closed->AfterClose();
}

namespace platform_test {

long LiveHandles() {
    std::lock_guard<std::mutex> guard(KernelLock());
    return static_cast<long>(Table().objects.size());
}

}  // namespace platform_test
