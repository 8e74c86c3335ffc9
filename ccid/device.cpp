// The record that the slots of one USB device share: the pipes they all use and the lock that
// keeps their exchanges apart.
#include <windows.h>
#include <winsmcrd.h>

#include "command_exchange.h"
#include "slot.h"

// Builds the shared record, lends its pipes and USB functions to the slots, and frees it when the
// last slot leaves. The zeroed allocation starts the count at 0; CcidDeviceAddSlot raises it, and
// CcidDeviceRemoveSlot lowers it and destroys the record at 0. When creation returns NULL, the
// passed pipes are still open.
CcidDevice* CcidDeviceCreate(LPCUSB_FUNCS usbFuncs, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe, USB_PIPE interruptPipe) {
    CcidDevice* device = static_cast<CcidDevice*>(LocalAlloc(LPTR, sizeof(CcidDevice)));
    if (device == NULL) {
        return NULL;
    }
    device->usbFuncs = usbFuncs;
    device->bulkInPipe = bulkInPipe;
    device->bulkOutPipe = bulkOutPipe;
    device->interruptPipe = interruptPipe;
    InitializeCriticalSection(&device->exchangeLock);
    return device;
}

void CcidDeviceAddSlot(CcidDevice* device, CcidSlot* slot) {
    CcidSlotUsePipes(slot, device->bulkInPipe, device->bulkOutPipe, device->interruptPipe);
    slot->usbFuncs = device->usbFuncs;
    slot->device = device;
    InterlockedIncrement(&device->referenceCount);
}

void CcidDeviceDestroy(CcidDevice* device) {
    if (device == NULL) {
        return;
    }
    CcidClosePipes(device->usbFuncs, device->bulkInPipe, device->bulkOutPipe, device->interruptPipe);
    DeleteCriticalSection(&device->exchangeLock);
    LocalFree(device);
}

// Returns the slots left on the device; 0 also when the slot had no device, so a repeated call
// changes nothing.
LONG CcidDeviceRemoveSlot(CcidSlot* slot) {
    CcidDevice* device = slot->device;
    if (device == NULL) {
        return 0;
    }
    // CcidExchangeEnd needs this pointer to leave the lock, so an open exchange must be closed
    // before removal.
    slot->device = NULL;
    LONG remaining = InterlockedDecrement(&device->referenceCount);
    if (remaining == 0) {
        CcidDeviceDestroy(device);
    }
    return remaining;
}

// Compares the interrupt pipe only, and gives FALSE once the slot has been removed from its
// device.
BOOL CcidSlotHasOwnPipes(const CcidSlot* slot) {
    return slot->device != NULL && slot->interruptPipe != slot->device->interruptPipe;
}

void CcidSlotUsePipes(CcidSlot* slot, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe, USB_PIPE interruptPipe) {
    slot->bulkInPipe = bulkInPipe;
    slot->bulkOutPipe = bulkOutPipe;
    slot->interruptPipe = interruptPipe;
}

// Closes whatever pipes the slot holds: on a slot still using the shared ones, this would cut off
// its neighbours.
void CcidSlotCloseOwnPipes(CcidSlot* slot) {
    CcidClosePipes(slot->usbFuncs, slot->bulkInPipe, slot->bulkOutPipe, slot->interruptPipe);
    // With the handles NULL, a second close skips them.
    CcidSlotUsePipes(slot, NULL, NULL, NULL);
}

void CcidClosePipes(LPCUSB_FUNCS usbFuncs, USB_PIPE bulkInPipe, USB_PIPE bulkOutPipe, USB_PIPE interruptPipe) {
    // Reverse order of the attach: interrupt pipe, bulk-out, bulk-in.
    const USB_PIPE order[] = {interruptPipe, bulkOutPipe, bulkInPipe};
    for (USB_PIPE pipe : order) {
        if (pipe != NULL) {
            usbFuncs->lpClosePipe(pipe);
        }
    }
}
