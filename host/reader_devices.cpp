// The list of attached readers, each with the CcidDevice record its slots share. The list is only
// needed to find the record of a reader whose next CCID interface is being attached; every slot
// reaches its record through CcidSlot.device.
#include "reader_devices.h"

namespace {

// More readers than the instance table can serve never hold a record at once.
const DWORD MAX_READER_DEVICES = 32;

CcidDevice* readerDevices[MAX_READER_DEVICES];
CRITICAL_SECTION readerDevicesLock;

CcidDevice* FindReaderDevice(USB_HANDLE usbDevice) {
    for (DWORD i = 0; i < MAX_READER_DEVICES; ++i) {
        if (readerDevices[i] != NULL && readerDevices[i]->usbDevice == usbDevice) {
            return readerDevices[i];
        }
    }
    return NULL;
}

CcidDevice* CreateReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes) {
    for (DWORD i = 0; i < MAX_READER_DEVICES; ++i) {
        if (readerDevices[i] == NULL) {
            readerDevices[i] = CcidDeviceCreate(usbDevice, usbFuncs, pipes.bulkIn, pipes.bulkOut, pipes.interrupt);
            return readerDevices[i];
        }
    }
    return NULL;
}

void ForgetReaderDevice(const CcidDevice* device) {
    for (DWORD i = 0; i < MAX_READER_DEVICES; ++i) {
        if (readerDevices[i] == device) {
            readerDevices[i] = NULL;
        }
    }
}

// A slot of a later interface uses the pipes of its own interface, not the record's.
BOOL HasOwnPipes(const CcidSlot* slot) {
    return slot->device != NULL && slot->interruptPipe != slot->device->interruptPipe;
}

void CloseOwnPipes(CcidSlot* slot) {
    const InterfacePipes pipes = {slot->bulkInPipe, slot->bulkOutPipe, slot->interruptPipe};
    CloseInterfacePipes(slot->usbFuncs, pipes);
    slot->bulkInPipe = NULL;
    slot->bulkOutPipe = NULL;
    slot->interruptPipe = NULL;
}

}  // namespace

void ReaderDevicesInitialize(void) {
    InitializeCriticalSection(&readerDevicesLock);
}

void ReaderDevicesDelete(void) {
    DeleteCriticalSection(&readerDevicesLock);
}

BOOL JoinReaderDevice(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes, CcidSlot* slot) {
    EnterCriticalSection(&readerDevicesLock);
    CcidDevice* device = FindReaderDevice(usbDevice);
    if (device == NULL) {
        device = CreateReaderDevice(usbDevice, usbFuncs, pipes);
    }
    if (device != NULL) {
        CcidDeviceAddSlot(device, slot);
        slot->bulkInPipe = pipes.bulkIn;
        slot->bulkOutPipe = pipes.bulkOut;
        slot->interruptPipe = pipes.interrupt;
    }
    LeaveCriticalSection(&readerDevicesLock);
    return device != NULL;
}

void LeaveReaderDevice(CcidSlot* slot) {
    EnterCriticalSection(&readerDevicesLock);
    CcidDevice* device = slot->device;
    if (device != NULL) {
        if (HasOwnPipes(slot)) {
            CloseOwnPipes(slot);
        }
        // Slots join and leave only under the list's lock, so the count cannot change meanwhile. The
        // last slot closes the record's pipes and releases the record.
        if (device->referenceCount == 1) {
            ForgetReaderDevice(device);
        }
        CcidDeviceRemoveSlot(slot);
    }
    LeaveCriticalSection(&readerDevicesLock);
}

void CloseInterfacePipes(LPCUSB_FUNCS usbFuncs, const InterfacePipes& pipes) {
    // Reverse order of the attach: interrupt pipe, bulk-out, bulk-in.
    const USB_PIPE order[] = {pipes.interrupt, pipes.bulkOut, pipes.bulkIn};
    for (USB_PIPE pipe : order) {
        if (pipe != NULL) {
            usbFuncs->lpClosePipe(pipe);
        }
    }
}
