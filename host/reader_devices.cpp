// The list of attached readers. The list is only needed to find the record of a reader whose next
// CCID interface is being attached; every slot reaches its reader through InstanceRecord.reader.
#include "reader_devices.h"

#include <winsmcrd.h>

namespace {

// More readers than the instance table can serve never hold a record at once.
const DWORD MAX_READER_DEVICES = 32;

ReaderDevice* readerDevices[MAX_READER_DEVICES];
CRITICAL_SECTION readerDevicesLock;

ReaderDevice* FindReaderDevice(USB_HANDLE usbDevice) {
    for (DWORD i = 0; i < MAX_READER_DEVICES; ++i) {
        if (readerDevices[i] != NULL && readerDevices[i]->usbDevice == usbDevice) {
            return readerDevices[i];
        }
    }
    return NULL;
}

ReaderDevice* NewReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes) {
    ReaderDevice* reader = static_cast<ReaderDevice*>(LocalAlloc(LPTR, sizeof(ReaderDevice)));
    if (reader == NULL) {
        return NULL;
    }
    reader->ccidDevice = CcidDeviceCreate(usbFuncs, pipes.bulkIn, pipes.bulkOut, pipes.interrupt);
    if (reader->ccidDevice == NULL) {
        LocalFree(reader);
        return NULL;
    }
    reader->usbDevice = usbDevice;
    for (DWORD i = 0; i < SHARED_SLOT_STATES; ++i) {
        reader->lastSlotState[i] = SCARD_ABSENT;
    }
    return reader;
}

ReaderDevice* CreateReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes) {
    for (DWORD i = 0; i < MAX_READER_DEVICES; ++i) {
        if (readerDevices[i] == NULL) {
            readerDevices[i] = NewReaderDevice(usbDevice, usbFuncs, pipes);
            return readerDevices[i];
        }
    }
    return NULL;
}

void ForgetReaderDevice(ReaderDevice* reader) {
    for (DWORD i = 0; i < MAX_READER_DEVICES; ++i) {
        if (readerDevices[i] == reader) {
            readerDevices[i] = NULL;
        }
    }
    LocalFree(reader);
}

}  // namespace

void ReaderDevicesInitialize(void) {
    InitializeCriticalSection(&readerDevicesLock);
}

void ReaderDevicesDelete(void) {
    DeleteCriticalSection(&readerDevicesLock);
}

BOOL JoinReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, InterfacePipes* pipes, InstanceBlock* block) {
    EnterCriticalSection(&readerDevicesLock);
    ReaderDevice* reader = FindReaderDevice(usbDevice);
    if (reader == NULL) {
        reader = CreateReaderDevice(usbDevice, usbFuncs, *pipes);
    }
    if (reader != NULL) {
        CcidDeviceAddSlot(reader->ccidDevice, &block->slot);
        if (pipes->interrupt != NULL) {
            CcidSlotUsePipes(&block->slot, pipes->bulkIn, pipes->bulkOut, pipes->interrupt);
            *pipes = InterfacePipes();
        }
        block->record.reader = reader;
    }
    LeaveCriticalSection(&readerDevicesLock);
    return reader != NULL;
}

void LeaveReaderDevice(InstanceBlock* block) {
    EnterCriticalSection(&readerDevicesLock);
    ReaderDevice* reader = block->record.reader;
    if (reader != NULL) {
        if (CcidSlotHasOwnPipes(&block->slot)) {
            CcidSlotCloseOwnPipes(&block->slot);
        }
        // Slots join and leave only under the list's lock, so the count cannot change meanwhile. The
        // last slot closes the record's pipes and releases the record.
        if (CcidDeviceRemoveSlot(&block->slot) == 0) {
            ForgetReaderDevice(reader);
        }
        block->record.reader = NULL;
    }
    LeaveCriticalSection(&readerDevicesLock);
}

void CloseInterfacePipes(LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes) {
    CcidClosePipes(usbFuncs, pipes.bulkIn, pipes.bulkOut, pipes.interrupt);
}
