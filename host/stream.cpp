// The stream interface of a reader slot. The device manager creates the instance with SCR_Init
// and destroys it with SCR_Deinit; one client at a time opens it and sends smart-card I/O control
// requests, which go to the request layer unchanged. Every call first finds its handle in the
// instance table and counts itself as busy there, so destruction waits for it.
#include <ntstatus.h>
#include <pkfuncs.h>

#include "entry_points.h"
#include "instances.h"
#include "request.h"
#include "shared_value.h"
#include "tracking.h"
#include "transport.h"

namespace {

// SCR_Close cancels a card wait in progress at most this often, pausing after each cancel.
const DWORD CLOSE_CANCEL_ROUNDS = 2;
const DWORD CLOSE_CANCEL_PAUSE_MS = 10;

// Only the smart-card resource manager, which runs in the driver's own process, may send requests.
BOOL CheckCaller(void) {
    if (GetCallerVMProcessId() != GetCurrentProcessId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL IsOpen(InstanceRecord* record) {
    return ReadSharedDword(&record->openState) == INSTANCE_OPEN;
}

// Forgets any card from before: everything but the conversion tables that the set-up stored.
void ForgetCard(ReaderContext* instance) {
    CardCapabilities& caps = instance->cardCaps;
    const ClockRateRow* clockRates = caps.clockRateTable;
    const BitRateRow* bitRates = caps.bitRateTable;
    caps = CardCapabilities();
    caps.clockRateTable = clockRates;
    caps.bitRateTable = bitRates;
    instance->readerCaps.cardState = SCARD_UNKNOWN;
}

void PowerOffUnlessSkipped(ReaderContext* instance) {
    if (InterlockedExchange(&skipInitialPowerOff, FALSE) == FALSE) {
        CcidPowerOff(instance->slot);  // best effort: a card that stays powered is reset before use
    }
}

BOOL StartCardTracking(ReaderContext* instance) {
    InstanceRecord* record = InstanceRecordOf(instance);
    HANDLE thread = CreateThread(NULL, 0, CardTrackingThread, instance, CREATE_SUSPENDED, NULL);
    if (thread == NULL) {
        return FALSE;
    }
    record->trackingThread = thread;
    WriteSharedDword(&record->stopTracking, FALSE);
    ResumeThread(thread);
    return TRUE;
}

}  // namespace

DWORD_PTR SCR_Init(LPCWSTR activeKey, LPCVOID busContext) {
    (void)busContext;
    ReaderContext* instance = CreateInstance(activeKey);
    if (instance == NULL) {
        return 0;
    }
    if (!AddInstance(instance)) {
        DestroyInstance(instance);
        return 0;
    }
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    ForgetCard(instance);
    PowerOffUnlessSkipped(instance);
    RefreshCardState(instance);
    if (TracksSlot(instance) && !StartCardTracking(instance)) {
        LeaveCriticalSection(lock);
        DestroyInstance(instance);
        return 0;
    }
    LeaveCriticalSection(lock);
    return reinterpret_cast<DWORD_PTR>(instance);
}

BOOL SCR_Deinit(DWORD_PTR instanceHandle) {
    ReaderContext* instance = reinterpret_cast<ReaderContext*>(instanceHandle);
    SCR_Close(instanceHandle);
    StopCardTracking(instance);
    DestroyInstance(instance);
    return TRUE;
}

DWORD_PTR SCR_Open(DWORD_PTR instanceHandle, DWORD access, DWORD shareMode) {
    (void)access;
    (void)shareMode;
    ReaderContext* instance = AcquireInstance(instanceHandle);
    if (instance == NULL) {
        SetLastError(ERROR_BAD_DEVICE);
        return 0;
    }
    DWORD_PTR openHandle = 0;
    CRITICAL_SECTION* lock = &instance->sync->requestLock;
    EnterCriticalSection(lock);
    InstanceRecord* record = InstanceRecordOf(instance);
    if (ReadSharedDword(&record->openState) == INSTANCE_CLOSED) {
        WriteSharedDword(&record->openState, INSTANCE_OPEN);
        openHandle = instanceHandle;
    } else {
        SetLastError(ERROR_SHARING_VIOLATION);
    }
    LeaveCriticalSection(lock);
    ReleaseInstance(instance);
    return openHandle;
}

BOOL SCR_Close(DWORD_PTR openHandle) {
    ReaderContext* instance = AcquireInstance(openHandle);
    if (instance == NULL) {
        SetLastError(ERROR_BAD_DEVICE);
        return FALSE;
    }
    InstanceRecord* record = InstanceRecordOf(instance);
    WriteSharedDword(&record->openState, INSTANCE_CLOSED);
    // Another call in progress may be a card wait: it ends with STATUS_CANCELLED.
    for (DWORD round = 0; round < CLOSE_CANCEL_ROUNDS && ReadSharedLong(&record->busyCount) > 1; ++round) {
        ReaderRequest(instance, IOCTL_CANCEL_CARD_WAIT, NULL, 0, NULL, 0, NULL);
        Sleep(CLOSE_CANCEL_PAUSE_MS);
    }
    ReleaseInstance(instance);
    return TRUE;
}

BOOL SCR_IOControl(DWORD_PTR openHandle, DWORD code, PBYTE input, DWORD inputLength, PBYTE output,
                   DWORD outputLength, PDWORD bytesReturned) {
    ReaderContext* instance = AcquireInstance(openHandle);
    if (instance == NULL) {
        SetLastError(ERROR_BAD_DEVICE);
        return FALSE;
    }
    // A closed instance forwards nothing; its caller gets ERROR_INVALID_HANDLE, so that a request
    // that a close from another thread overtook still ends with a status. On a failed request the
    // request layer has set the last-error value from the status.
    BOOL succeeded = FALSE;
    if (CheckCaller()) {
        if (IsOpen(InstanceRecordOf(instance))) {
            succeeded = ReaderRequest(instance, code, input, inputLength, output, outputLength, bytesReturned) ==
                        STATUS_SUCCESS;
        } else {
            SetLastError(ERROR_INVALID_HANDLE);
        }
    }
    ReleaseInstance(instance);
    return succeeded;
}

DWORD SCR_Read(DWORD_PTR openHandle, LPVOID buffer, DWORD count) {
    (void)openHandle;
    (void)buffer;
    (void)count;
    return 0;
}

DWORD SCR_Write(DWORD_PTR openHandle, LPCVOID buffer, DWORD count) {
    (void)openHandle;
    (void)buffer;
    (void)count;
    return 0;
}

DWORD SCR_Seek(DWORD_PTR openHandle, LONG amount, WORD type) {
    (void)openHandle;
    (void)amount;
    (void)type;
    return 0;
}

void SCR_PowerUp(DWORD_PTR instanceHandle) {
    (void)instanceHandle;
}

void SCR_PowerDown(DWORD_PTR instanceHandle) {
    (void)instanceHandle;
}
