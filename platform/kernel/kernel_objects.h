// Kernel objects behind handles: the handle table, the kernel lock, and the waitable objects
// (events and threads) with the waiters queued on them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "thread_wake.h"
#include "windows.h"

namespace ceplatform {

enum class ObjectKind { event, thread, messageQueue, powerNotification, streamClient };

struct KernelObject {
    explicit KernelObject(ObjectKind objectKind) : kind(objectKind) {}
    virtual ~KernelObject() = default;
    // Called under the kernel lock when the last handle is closed.
    virtual void OnClose() {}
    // Called after the handle is gone and the kernel lock released; its answer is CloseHandle's.
    // A stream client runs its device's Close entry here, which may itself use kernel objects.
    virtual BOOL AfterClose() { return TRUE; }
    const ObjectKind kind;
};

using ObjectRef = std::shared_ptr<KernelObject>;

// One lock guards the handle table and the state of every kernel object. Every hand-over between
// threads happens under it, through condition variables.
std::mutex& KernelLock();

// The handle-table operations below expect the caller to hold the kernel lock.
HANDLE InsertHandleLocked(ObjectRef object);
// The object behind a handle when it is of the kind asked for, else empty.
ObjectRef LookupHandleLocked(HANDLE handle, ObjectKind kind);
template <class T>
std::shared_ptr<T> LookupLocked(HANDLE handle, ObjectKind kind) {
    return std::static_pointer_cast<T>(LookupHandleLocked(handle, kind));
}
// Every open object of one kind, for the platform's broadcasts.
std::vector<ObjectRef> ObjectsOfKindLocked(ObjectKind kind);

struct Waitable;

// A thread blocked in WaitForSingleObject / WaitForMultipleObjects. It lives on the waiting
// thread's stack and costs no heap.
struct Waiter {
    Waiter(Waitable* const* waitedOn, size_t waitedCount) : objects(waitedOn), count(waitedCount) {}
    Waitable* const* objects;
    const size_t count;
    // The index of the object that ended the wait, once one has (set under the kernel lock, before
    // `woken`).
    int firedIndex = -1;
    WakeWord woken{0};
};

// An object a thread can wait for: an event, or a thread (signalled for good once it ends).
struct Waitable : KernelObject {
    Waitable(ObjectKind objectKind, bool manual, bool initial)
        : KernelObject(objectKind), manualReset(manual), signalled(initial) {}
    const bool manualReset;
    bool signalled;
    // Waiters in the order they began to wait: an auto-reset set goes to the first.
    std::vector<Waiter*> waiters;
};

// Sets the object: an auto-reset object is handed to the first waiter (or stays set until one
// comes); a manual-reset object wakes every waiter and stays set. Kernel lock held.
void SignalLocked(Waitable& object);

}  // namespace ceplatform
