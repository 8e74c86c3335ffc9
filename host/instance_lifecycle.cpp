// Creation and destruction of an instance: the active key names the instance block that the
// attach prepared; creation sets up the slot's ReaderContext, its reader operations and events
// and introduces its PC/SC name, destruction undoes all of it once no call is in progress.
#include "instances.h"

#include <ntstatus.h>
#include <winreg.h>

#include "reader_name.h"
#include "reader_operations.h"
#include "request.h"
#include "shared_value.h"
#include "tracking.h"

LONG skipInitialPowerOff = 0;

namespace {

const DWORD CONTEXT_FRAME_BUFFER_SIZE = 288;
const DWORD FIRST_UNIT_DIGIT_BIAS = 1;  // "SCR1:" is unit 0

// Each creation takes the next number as the fallback unit number; it never goes down.
LONG nextUnitNumber = 0;

// Pauses while calls are still in progress on an instance being destroyed.
const DWORD BUSY_PAUSES_MS[] = {32, 64, 96};
const DWORD BUSY_PAUSE_COUNT = sizeof(BUSY_PAUSES_MS) / sizeof(BUSY_PAUSES_MS[0]);
// The card-tracking thread sees its stop request within one 100 ms wait.
const DWORD TRACKING_STOP_WAIT_MS = 1000;

const WCHAR CLIENT_INFO_VALUE[] = TEXT("ClientInfo");
const WCHAR NAME_VALUE[] = TEXT("Name");

void InstallReaderOperations(ReaderContext* instance) {
    ReaderCallbacks& callbacks = instance->callbacks;
    callbacks.power = ReaderPower;
    callbacks.transmit = ReaderTransmit;
    callbacks.cardTracking = ReaderCardTracking;
    callbacks.setProtocol = ReaderSetProtocol;
    callbacks.vendorRequest = ReaderVendorRequest;
}

// The unit number is the device index less one: the first digit of the device name decides.
void TakeUnitNumberFromName(ReaderContext* instance, const WCHAR* deviceName) {
    for (const WCHAR* c = deviceName; *c != 0; ++c) {
        if (*c >= TEXT('0') && *c <= TEXT('9')) {
            instance->unitNumber = static_cast<DWORD>(*c - TEXT('0')) - FIRST_UNIT_DIGIT_BIAS;
            return;
        }
    }
}

// The first reader of a model keeps the model's name; while another reader holds it, the resource
// manager refuses it as a duplicate, and the reader introduces the name with its unit number.
void IntroduceInstance(ReaderContext* instance, const WCHAR* deviceName) {
    InstanceRecord* record = InstanceRecordOf(instance);
    WCHAR* name = record->introducedName;
    FormatReaderName(record, name);
    if (IntroduceReader(name, deviceName) == STATUS_SUCCESS) {
        return;
    }
    FormatUnitReaderName(record, instance->unitNumber, name);
    if (IntroduceReader(name, deviceName) != STATUS_SUCCESS) {
        name[0] = 0;
    }
}

// Withdraws the name this instance introduced, and only that one.
void ForgetInstance(ReaderContext* instance) {
    InstanceRecord* record = InstanceRecordOf(instance);
    if (record->introducedName[0] == 0) {
        return;
    }
    ForgetReader(record->introducedName);
    record->introducedName[0] = 0;
}

// Waits for the entry-point calls already in progress to end. After the three pauses the wait goes
// on, since what follows releases the lock, the events and the buffers those calls still use; each
// further round cancels a card wait that may have begun after SCR_Close's cancels.
void WaitWhileBusy(ReaderContext* instance) {
    InstanceRecord* record = InstanceRecordOf(instance);
    for (DWORD pause = 0; ReadSharedLong(&record->busyCount) != 0; ++pause) {
        if (pause >= BUSY_PAUSE_COUNT) {
            ReaderRequest(instance, IOCTL_CANCEL_CARD_WAIT, NULL, 0, NULL, 0, NULL);
        }
        Sleep(BUSY_PAUSES_MS[pause < BUSY_PAUSE_COUNT ? pause : BUSY_PAUSE_COUNT - 1]);
    }
}

}  // namespace

void ReadActiveKey(LPCWSTR activeKey, InstanceBlock** clientInfo, WCHAR deviceName[DEVICE_NAME_LENGTH]) {
    HKEY key = NULL;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &key) != ERROR_SUCCESS) {
        return;
    }
    // "ClientInfo" holds the whole address of the instance block; a shorter value is no address.
    InstanceBlock* block = NULL;
    DWORD size = sizeof(block);
    if (RegQueryValueEx(key, CLIENT_INFO_VALUE, NULL, NULL, reinterpret_cast<LPBYTE>(&block), &size) ==
            ERROR_SUCCESS &&
        size == sizeof(block)) {
        *clientInfo = block;
    }
    // One character less than the room, so that the name stays terminated.
    size = (DEVICE_NAME_LENGTH - 1) * sizeof(WCHAR);
    RegQueryValueEx(key, NAME_VALUE, NULL, NULL, reinterpret_cast<LPBYTE>(deviceName), &size);
    RegCloseKey(key);
}

ReaderContext* CreateInstance(LPCWSTR activeKey) {
    InstanceBlock* block = NULL;
    WCHAR deviceName[DEVICE_NAME_LENGTH] = {0};
    ReadActiveKey(activeKey, &block, deviceName);
    if (block == NULL) {
        return NULL;
    }
    ReaderContext* instance = &block->context;
    instance->version = READER_CONTEXT_VERSION;
    instance->receiveBufferSize = CONTEXT_FRAME_BUFFER_SIZE;
    instance->sendBufferSize = CONTEXT_FRAME_BUFFER_SIZE;
    if (ReaderContextSetUp(instance) != STATUS_SUCCESS) {
        return NULL;
    }
    InstallReaderOperations(instance);
    SetVendorAttributes(instance);
    instance->unitNumber = static_cast<DWORD>(InterlockedIncrement(&nextUnitNumber) - 1);
    SetReaderCapabilities(instance);

    WriteSharedDword(&InstanceRecordOf(instance)->openState, INSTANCE_CLOSED);
    CcidSlotCreateEvents(instance->slot);

    if (deviceName[0] != 0) {
        TakeUnitNumberFromName(instance, deviceName);
        IntroduceInstance(instance, deviceName);
    }
    return instance;
}

void DestroyInstance(ReaderContext* instance) {
    RemoveInstance(instance);
    WaitWhileBusy(instance);
    CcidSlotCloseEvents(instance->slot);
    ForgetInstance(instance);
    ReaderContextTearDown(instance);
}

void StopCardTracking(ReaderContext* instance) {
    InstanceRecord* record = InstanceRecordOf(instance);
    if (record->trackingThread == NULL) {
        return;
    }
    WriteSharedDword(&record->stopTracking, TRUE);
    CcidWakeSlotChangeWait(instance->slot);
    // The thread still uses the slot's events and the context's lock: a thread that has not ended
    // in time (a USB call that does not return) is waited for before anything is released.
    if (WaitForSingleObject(record->trackingThread, TRACKING_STOP_WAIT_MS) != WAIT_OBJECT_0) {
        WaitForSingleObject(record->trackingThread, INFINITE);
    }
    CloseHandle(record->trackingThread);
    record->trackingThread = NULL;
}
