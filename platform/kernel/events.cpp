// Unnamed events, auto-reset or manual-reset.
#include "creation_failures.h"
#include "kernel_objects.h"

using namespace ceplatform;

// Creates events as shared objects in the kernel's handle table, then sets or resets them by
// looking the handle up under the one kernel lock.
HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Asked only after the name check, so a refused named event does not use up a planned failure.
    if (CreationFails(platform_test::KernelCreation::event)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto event = std::make_shared<Waitable>(ObjectKind::event, manualReset != FALSE, initialState != FALSE);
    std::lock_guard<std::mutex> guard(KernelLock());
    return InsertHandleLocked(std::move(event));
}

BOOL SetEvent(HANDLE event) {
    std::lock_guard<std::mutex> guard(KernelLock());
    // The kind must match too: a thread's handle is refused like a closed one.
    auto object = LookupLocked<Waitable>(event, ObjectKind::event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SignalLocked(*object);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto object = LookupLocked<Waitable>(event, ObjectKind::event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Resetting an event that is not signalled changes nothing and still succeeds.
    object->signalled = false;
    return TRUE;
}
