// The record that the slots of one USB device share: the pipes they all use, the lock that keeps
// their exchanges apart, and the last card states of the two-slot models.
#include <windows.h>
#include <winsmcrd.h>

#include "command_exchange.h"
#include "slot.h"

namespace {

void CloseDevicePipe(const CcidDevice* device, USB_PIPE pipe) {
    if (pipe != NULL) {
        device->usbFuncs->lpClosePipe(pipe);
    }
}

}  // namespace

CcidDevice* CcidDeviceCreate(USB_HANDLE usbDevice, LPCUSB_FUNCS usbFuncs, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe,
                             USB_PIPE interruptPipe) {
    CcidDevice* device = static_cast<CcidDevice*>(LocalAlloc(LPTR, sizeof(CcidDevice)));
    if (device == NULL) {
        return NULL;
    }
    device->usbDevice = usbDevice;
    device->usbFuncs = usbFuncs;
    device->bulkInPipe = bulkInPipe;
    device->bulkOutPipe = bulkOutPipe;
    device->interruptPipe = interruptPipe;
    InitializeCriticalSection(&device->exchangeLock);
    for (DWORD i = 0; i < SHARED_SLOT_STATES; ++i) {
        device->lastSlotState[i] = SCARD_ABSENT;
    }
    return device;
}

void CcidDeviceAddSlot(CcidDevice* device, CcidSlot* slot) {
    slot->bulkInPipe = device->bulkInPipe;
    slot->bulkOutPipe = device->bulkOutPipe;
    slot->interruptPipe = device->interruptPipe;
    slot->usbFuncs = device->usbFuncs;
    slot->device = device;
    InterlockedIncrement(&device->referenceCount);
}

void CcidDeviceDestroy(CcidDevice* device) {
    if (device == NULL) {
        return;
    }
    // Reverse order of the attach: interrupt pipe, bulk-out, bulk-in.
    CloseDevicePipe(device, device->interruptPipe);
    CloseDevicePipe(device, device->bulkOutPipe);
    CloseDevicePipe(device, device->bulkInPipe);
    DeleteCriticalSection(&device->exchangeLock);
    LocalFree(device);
}

LONG CcidDeviceRemoveSlot(CcidSlot* slot) {
    CcidDevice* device = slot->device;
    if (device == NULL) {
        return 0;
    }
    slot->device = NULL;
    LONG remaining = InterlockedDecrement(&device->referenceCount);
    if (remaining == 0) {
        CcidDeviceDestroy(device);
    }
    return remaining;
}

void CcidExchangeBegin(CcidSlot* slot) {
    CcidDevice* device = slot->device;
    if (device == NULL) {
        return;
    }
    EnterCriticalSection(&device->exchangeLock);
    if (device->exchangeOwner == slot) {
        // The slot's own command is still waiting for its answer: this is part of that exchange,
        // which already holds the lock once.
        LeaveCriticalSection(&device->exchangeLock);
        return;
    }
    device->exchangeOwner = slot;
}

void CcidExchangeEnd(CcidSlot* slot) {
    CcidDevice* device = slot->device;
    if (device == NULL) {
        return;
    }
    EnterCriticalSection(&device->exchangeLock);
    if (device->exchangeOwner == slot) {
        device->exchangeOwner = NULL;
        LeaveCriticalSection(&device->exchangeLock);  // the hold taken when the exchange opened
    }
    LeaveCriticalSection(&device->exchangeLock);
}
