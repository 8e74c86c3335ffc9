// Waits on events and threads. A waiter queues itself on every object it waits for; whoever sets
// an object hands it to a queued waiter under the kernel lock, so an auto-reset event is consumed
// only by the waiter that returns with it, and each set wakes exactly one waiter.
#include <algorithm>

#include "clock.h"
#include "kernel_objects.h"

namespace ceplatform {
namespace {

void Unqueue(Waiter& waiter) {
    for (Waitable* object : waiter.objects) {
        auto& queue = object->waiters;
        queue.erase(std::remove(queue.begin(), queue.end(), &waiter), queue.end());
    }
}

// Ends the wait of `waiter` with `object` (the lowest index it appears at).
void Fire(Waiter& waiter, Waitable& object) {
    auto position = std::find(waiter.objects.begin(), waiter.objects.end(), &object);
    waiter.firedIndex = static_cast<int>(position - waiter.objects.begin());
    Unqueue(waiter);
    // Notified under the lock: the waiter cannot return and free itself before this call ends.
    waiter.wake.notify_one();
}

// The lowest index of an object that is set, taking an auto-reset one; -1 when none is.
int TakeSignalledLocked(const std::vector<Waitable*>& objects) {
    for (size_t index = 0; index < objects.size(); ++index) {
        Waitable& object = *objects[index];
        if (object.signalled) {
            if (!object.manualReset) {
                object.signalled = false;
            }
            return static_cast<int>(index);
        }
    }
    return -1;
}

DWORD WaitLocked(std::unique_lock<std::mutex>& lock, const std::vector<Waitable*>& objects,
                 DWORD milliseconds, const WaitLimit& limit) {
    int index = TakeSignalledLocked(objects);
    if (index >= 0) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    Waiter waiter(objects);
    for (Waitable* object : objects) {
        object->waiters.push_back(&waiter);
    }
    bool fired = WaitWithLimit(waiter.wake, lock, limit, [&] { return waiter.firedIndex >= 0; });
    if (!fired) {
        Unqueue(waiter);
        return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0 + static_cast<DWORD>(waiter.firedIndex);
}

// Events and threads are waitable; anything else is a bad handle for a wait.
std::shared_ptr<Waitable> LookupWaitableLocked(HANDLE handle) {
    if (auto event = LookupLocked<Waitable>(handle, ObjectKind::event)) {
        return event;
    }
    return LookupLocked<Waitable>(handle, ObjectKind::thread);
}

}  // namespace

void SignalLocked(Waitable& object) {
    if (!object.manualReset) {
        if (object.waiters.empty()) {
            object.signalled = true;
        } else {
            Fire(*object.waiters.front(), object);
        }
        return;
    }
    object.signalled = true;
    std::vector<Waiter*> woken = object.waiters;
    for (Waiter* waiter : woken) {
        if (waiter->firedIndex < 0) {
            Fire(*waiter, object);
        }
    }
}

}  // namespace ceplatform

using namespace ceplatform;

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr || waitAll != FALSE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive while this thread waits, even if its handle closes.
    std::vector<std::shared_ptr<Waitable>> held;
    std::vector<Waitable*> waitedOn;
    std::unique_lock<std::mutex> lock(KernelLock());
    for (DWORD index = 0; index < count; ++index) {
        auto object = LookupWaitableLocked(objects[index]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        waitedOn.push_back(object.get());
        held.push_back(std::move(object));
    }
    lock.unlock();
    WaitLimit limit = StartTimedWait(milliseconds);
    lock.lock();
    return WaitLocked(lock, waitedOn, milliseconds, limit);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}
