// The process-wide table of instances. The open, close and I/O control entry points accept only a
// handle found here, so a handle whose instance is gone is refused without being followed.
#include "instances.h"

namespace {

ReaderContext* instanceTable[MAX_INSTANCES];
// Held only for one scan of the table, never together with a requestLock.
CRITICAL_SECTION instanceTableLock;

}  // namespace

void InstanceTableInitialize(void) {
    InitializeCriticalSection(&instanceTableLock);
}

void InstanceTableDelete(void) {
    DeleteCriticalSection(&instanceTableLock);
}

BOOL AddInstance(ReaderContext* instance) {
    BOOL added = FALSE;
    EnterCriticalSection(&instanceTableLock);
    for (DWORD i = 0; i < MAX_INSTANCES && !added; ++i) {
        if (instanceTable[i] == NULL) {
            instanceTable[i] = instance;
            added = TRUE;
        }
    }
    LeaveCriticalSection(&instanceTableLock);
    return added;
}

BOOL RemoveInstance(ReaderContext* instance) {
    BOOL removed = FALSE;
    EnterCriticalSection(&instanceTableLock);
    for (DWORD i = 0; i < MAX_INSTANCES && !removed; ++i) {
        if (instanceTable[i] == instance) {
            instanceTable[i] = NULL;
            removed = TRUE;
        }
    }
    LeaveCriticalSection(&instanceTableLock);
    return removed;
}

ReaderContext* AcquireInstance(DWORD_PTR handle) {
    ReaderContext* found = NULL;
    EnterCriticalSection(&instanceTableLock);
    for (DWORD i = 0; i < MAX_INSTANCES && found == NULL; ++i) {
        if (instanceTable[i] != NULL && reinterpret_cast<DWORD_PTR>(instanceTable[i]) == handle) {
            found = instanceTable[i];
            // Raised while the table still holds the instance: once RemoveInstance has run, no new
            // call can raise it, and destruction only waits for the calls already in progress.
            InterlockedIncrement(&InstanceRecordOf(found)->busyCount);
        }
    }
    LeaveCriticalSection(&instanceTableLock);
    return found;
}

void ReleaseInstance(ReaderContext* instance) {
    InterlockedDecrement(&InstanceRecordOf(instance)->busyCount);
}
