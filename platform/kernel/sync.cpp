// Recursive critical sections, kept inside the caller's CRITICAL_SECTION (no allocation), and
// interlocked counters.
#include <mutex>
#include <new>

#include "thread_wake.h"
#include "windows.h"

namespace {

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque),
              "a recursive lock must fit inside CRITICAL_SECTION");
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION must be aligned for a recursive lock");

std::recursive_mutex& LockOf(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->opaque));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    new (section->opaque) std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    LockOf(section).~recursive_mutex();
}

// A thread that must block for the lock first sends the wakes it holds back, since the holder may
// be the very thread it has not yet woken.
void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (LockOf(section).try_lock()) {
        return;
    }
    ceplatform::SendHeldWakes();
    LockOf(section).lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    LockOf(section).unlock();
}

LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
