// Waits on events and threads. A waiter queues itself on every object it waits for; whoever sets
// an object hands it to a queued waiter under the kernel lock, so an auto-reset event is consumed
// only by the waiter that returns with it, and each set wakes exactly one waiter.
#include <algorithm>
#include <new>

#include "clock.h"
#include "kernel_objects.h"

namespace ceplatform {
namespace {

void Unqueue(Waiter& waiter) {
    for (size_t index = 0; index < waiter.count; ++index) {
        auto& queue = waiter.objects[index]->waiters;
        queue.erase(std::remove(queue.begin(), queue.end(), &waiter), queue.end());
    }
}

// Ends the wait of `waiter` with `object` (the lowest index it appears at). The waiter needs no
// lock to return: it reads the index once its word is set.
void Fire(Waiter& waiter, Waitable& object) {
    auto position = std::find(waiter.objects, waiter.objects + waiter.count, &object);
    waiter.firedIndex = static_cast<int>(position - waiter.objects);
    Unqueue(waiter);
    SetAndWake(waiter.woken);
}

// The lowest index of an object that is set, taking an auto-reset one; -1 when none is.
int TakeSignalledLocked(Waitable* const* objects, size_t count) {
    for (size_t index = 0; index < count; ++index) {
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

bool WaitsForThread(Waitable* const* objects, size_t count) {
    return std::any_of(objects, objects + count, [](const Waitable* object) { return object->kind == ObjectKind::thread; });
}

DWORD WaitLocked(std::unique_lock<std::mutex>& lock, Waitable* const* objects, size_t count, DWORD milliseconds,
                 const WaitLimit& limit) {
    int index = TakeSignalledLocked(objects, count);
    if (index >= 0) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    if (!limit.infinite && ThreadSettleRoutine() != nullptr && !WaitsForThread(objects, count)) {
        // Settled time: whatever could still set an object runs to its end, then the wait is over.
        // Not for a thread's end: a thread ends in its own time, which no settling brings about.
        lock.unlock();
        ThreadSettleRoutine()();
        lock.lock();
        index = TakeSignalledLocked(objects, count);
        return index >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(index) : WAIT_TIMEOUT;
    }
    Waiter waiter(objects, count);
    for (size_t i = 0; i < count; ++i) {
        objects[i]->waiters.push_back(&waiter);
    }
    lock.unlock();
    if (SleepOnWord(waiter.woken, limit)) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(waiter.firedIndex);
    }
    lock.lock();
    // The time ran out, but an object may have been handed over meanwhile.
    if (waiter.firedIndex >= 0) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(waiter.firedIndex);
    }
    Unqueue(waiter);
    return WAIT_TIMEOUT;
}

// The references that keep every waited-on object alive while the thread waits, even if its
// handle closes: built in place for as many objects as there are, on the waiting thread's stack.
class HeldObjects {
public:
    HeldObjects() {}
    ~HeldObjects() {
        for (size_t i = 0; i < count_; ++i) {
            slots_[i].object.~shared_ptr<Waitable>();
        }
    }
    HeldObjects(const HeldObjects&) = delete;
    HeldObjects& operator=(const HeldObjects&) = delete;
    // Keeps `object` (which may be empty) and answers the object itself.
    Waitable* Add(std::shared_ptr<Waitable> object) {
        Waitable* kept = object.get();
        new (&slots_[count_].object) std::shared_ptr<Waitable>(std::move(object));
        ++count_;
        return kept;
    }

private:
    union Slot {
        Slot() {}
        ~Slot() {}
        std::shared_ptr<Waitable> object;
    };
    Slot slots_[MAXIMUM_WAIT_OBJECTS];
    size_t count_ = 0;
};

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
    // Each fired waiter leaves every queue it was on, this one included.
    while (!object.waiters.empty()) {
        Fire(*object.waiters.front(), object);
    }
}

}  // namespace ceplatform

using namespace ceplatform;

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr || waitAll != FALSE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    HeldObjects held;
    Waitable* waitedOn[MAXIMUM_WAIT_OBJECTS];
    std::unique_lock<std::mutex> lock(KernelLock());
    for (DWORD index = 0; index < count; ++index) {
        waitedOn[index] = held.Add(LookupWaitableLocked(objects[index]));
        if (waitedOn[index] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    // The clock's lock is only ever taken inside the kernel lock, never around it.
    const WaitLimit limit = StartTimedWait(milliseconds);
    return WaitLocked(lock, waitedOn, count, milliseconds, limit);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}
