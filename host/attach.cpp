// USB device attach and detach. The USB host driver offers a matching reader (or, for the models
// with one CCID interface per slot, each of its CCID interfaces); the attach checks that it is a
// usable CCID reader, opens its bulk-in, bulk-out and interrupt-in pipes, and activates one stream
// device per slot of the model, each with its own instance block. The device notification of each
// block undoes this when the reader is unplugged.
#include <devload.h>
#include <strsafe.h>

#include "driver_key.h"
#include "entry_points.h"
#include "instances.h"
#include "model_profile.h"
#include "reader_devices.h"
#include "shared_value.h"
#include "string_descriptors.h"

#include "byte_order.h"
#include "class_descriptor.h"

namespace {

const UCHAR DEFAULT_INTERFACE = 0;
const UCHAR DEFAULT_ALTERNATE_SETTING = 0;
// Only the first three endpoints of the interface are looked at.
const DWORD MAX_ATTACH_ENDPOINTS = 3;
// String descriptor 0 is the language list: bLength, the type, then 16-bit language identifiers.
const UCHAR LANGUAGE_LIST_INDEX = 0;
const WORD NO_LANGUAGE = 0;
const int LANGUAGE_LIST_HEADER = 2;
const int LANGUAGE_ID_SIZE = 2;

const WCHAR VENDOR_NAME[] = TEXT("Orvan");

struct DeviceStrings {
    PBYTE manufacturer;
    PBYTE product;
};

// The slots of the profile that one attach creates.
struct SlotRange {
    const SlotProfile* first;
    DWORD count;
};

// What one attach found on the device and hands to each slot it creates.
struct AttachedReader {
    USB_HANDLE device;
    LPCUSB_FUNCS usbFuncs;
    InterfacePipes pipes;
    CcidClassDescriptor descriptor;
};

BOOL DeviceNotification(LPVOID parameter, DWORD code, LPDWORD* info1, LPDWORD* info2, LPDWORD* info3,
                        LPDWORD* info4);

USB_PIPE OpenPipe(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, const USB_ENDPOINT_DESCRIPTOR& endpoint) {
    return usbFuncs->lpOpenPipe(device, &endpoint);
}

// An endpoint whose pipe cannot be opened leaves its pipe unopened; a later endpoint of the same
// kind may still take it.
void OpenInterfacePipes(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, LPCUSB_INTERFACE usbInterface,
                        InterfacePipes* pipes) {
    DWORD count = usbInterface->lpEndpoints != NULL ? usbInterface->Descriptor.bNumEndpoints : 0;
    if (count > MAX_ATTACH_ENDPOINTS) {
        count = MAX_ATTACH_ENDPOINTS;
    }
    for (DWORD i = 0; i < count; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& endpoint = usbInterface->lpEndpoints[i].Descriptor;
        const BYTE type = endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK;
        if ((endpoint.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) {
            if (pipes->bulkIn == NULL && type == USB_ENDPOINT_TYPE_BULK) {
                pipes->bulkIn = OpenPipe(device, usbFuncs, endpoint);
            }
            if (pipes->interrupt == NULL && type == USB_ENDPOINT_TYPE_INTERRUPT) {
                pipes->interrupt = OpenPipe(device, usbFuncs, endpoint);
            }
        } else if (pipes->bulkOut == NULL && type == USB_ENDPOINT_TYPE_BULK) {
            pipes->bulkOut = OpenPipe(device, usbFuncs, endpoint);
        }
    }
}

BOOL AllPipesOpen(const InterfacePipes& pipes) {
    return pipes.bulkIn != NULL && pipes.bulkOut != NULL && pipes.interrupt != NULL;
}

// A reader must name its manufacturer and product in a language it lists. The contents of the two
// strings are not used; what counts is that both could be asked for.
void FetchDeviceStrings(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, LPCUSB_DEVICE deviceInfo, DeviceStrings* strings) {
    const USB_DEVICE_DESCRIPTOR& descriptor = deviceInfo->Descriptor;
    if (descriptor.iManufacturer == 0 || descriptor.iProduct == 0) {
        return;
    }
    PBYTE languages = NULL;
    const NTSTATUS status = FetchStringDescriptor(device, usbFuncs, LANGUAGE_LIST_INDEX, NO_LANGUAGE, &languages);
    if (status == STATUS_SUCCESS && (languages[0] - LANGUAGE_LIST_HEADER) / LANGUAGE_ID_SIZE != 0) {
        const WORD language = LoadLittleEndian16(languages + LANGUAGE_LIST_HEADER);
        FetchStringDescriptor(device, usbFuncs, descriptor.iManufacturer, language, &strings->manufacturer);
        FetchStringDescriptor(device, usbFuncs, descriptor.iProduct, language, &strings->product);
    }
    if (languages != NULL) {
        LocalFree(languages);
    }
}

void ReleaseDeviceStrings(DeviceStrings* strings) {
    if (strings->manufacturer != NULL) {
        LocalFree(strings->manufacturer);
        strings->manufacturer = NULL;
    }
    if (strings->product != NULL) {
        LocalFree(strings->product);
        strings->product = NULL;
    }
}

SlotRange SlotsOfAttach(LPCUSB_INTERFACE usbInterface) {
    SlotRange slots = {modelProfile.slots, modelProfile.slotCount};
    if (modelProfile.slotSelection == SlotSelection::byInterface) {
        const BOOL firstInterface = usbInterface->Descriptor.bInterfaceNumber == 0;
        slots.first = firstInterface ? &modelProfile.slots[0] : &modelProfile.slots[1];
        slots.count = 1;
    }
    return slots;
}

LPCWSTR SlotName(SlotKind kind) {
    switch (kind) {
        case SlotKind::ICC:
            return TEXT("ICC");
        case SlotKind::PICC:
            return TEXT("PICC");
        case SlotKind::SAM:
            return TEXT("SAM");
        default:
            return TEXT(" ");
    }
}

void CopyName(WCHAR* destination, LPCWSTR name) {
    StringCchPrintfW(destination, SLOT_NAME_LENGTH + 1, TEXT("%s"), name);
}

void FillInstance(InstanceBlock* block, const SlotProfile& profile, const CcidClassDescriptor& descriptor) {
    InstanceRecord* record = &block->record;
    CopyName(record->vendorName, VENDOR_NAME);
    CopyName(record->productName, modelProfile.productName);
    CopyName(record->slotName, SlotName(profile.slotKind));
    record->nameSuffix = profile.nameSuffix;
    block->slot.slotIndex = profile.slotIndex;
    block->slot.descriptor = descriptor;
}

// Activates the slot's stream device; SCR_Init has run for the block when this returns.
HANDLE ActivateSlot(InstanceBlock* block, const SlotProfile& profile) {
    if (profile.slotKind == SlotKind::SAM) {
        WriteSharedLong(&skipInitialPowerOff, TRUE);
    }
    WCHAR driverKey[DRIVER_KEY_PATH_LENGTH];
    BuildDriverKeyPath(driverKey);
    const HANDLE device = ActivateDeviceEx(driverKey, NULL, 0, block);
    // An activation that failed before SCR_Init ran must not leave the request to the next slot.
    WriteSharedLong(&skipInitialPowerOff, FALSE);
    return device;
}

// One slot of the reader: its instance block, its place in the reader's record, its stream device
// and its device notification. STATUS_NO_MEMORY leaves the slot out; STATUS_UNSUCCESSFUL (the
// activation failed) ends the attach. Whatever the slot acquired before a failure is released in
// reverse order.
NTSTATUS AttachSlot(AttachedReader* reader, const SlotProfile& profile) {
    NTSTATUS status = STATUS_NO_MEMORY;
    InstanceBlock* block = InstanceBlockAllocate();
    if (block == NULL) {
        return status;
    }
    FillInstance(block, profile, reader->descriptor);
    // The first slot that joins takes the pipes over: from then on the reader's record, or the last
    // slot that leaves it, closes them.
    if (!JoinReaderDevice(reader->device, reader->usbFuncs, &reader->pipes, block)) {
        goto freeBlock;
    }
    block->record.deviceHandle = ActivateSlot(block, profile);
    if (block->record.deviceHandle == NULL) {
        status = STATUS_UNSUCCESSFUL;
        goto leaveReader;
    }
    reader->usbFuncs->lpRegisterNotificationRoutine(reader->device, DeviceNotification, block);
    return STATUS_SUCCESS;

leaveReader:
    LeaveReaderDevice(block);
freeBlock:
    InstanceBlockFree(block);
    return status;
}

// Every slot the profile assigns to this attach, in order. Slots activated before a failed
// activation stay; they close the pipes with the last of them.
BOOL AttachSlots(AttachedReader* reader, LPCUSB_INTERFACE usbInterface) {
    const SlotRange slots = SlotsOfAttach(usbInterface);
    for (DWORD i = 0; i < slots.count; ++i) {
        if (AttachSlot(reader, slots.first[i]) == STATUS_UNSUCCESSFUL) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

BOOL USBDeviceAttach(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, LPCUSB_INTERFACE usbInterface, LPCWSTR uniqueDriverId,
                     LPBOOL acceptControl, const USB_DRIVER_SETTINGS* driverSettings, DWORD reserved) {
    (void)uniqueDriverId;
    (void)driverSettings;
    (void)reserved;
    *acceptControl = FALSE;
    LPCUSB_DEVICE deviceInfo = usbFuncs->lpGetDeviceInfo(device);
    if (deviceInfo == NULL) {
        return FALSE;
    }
    if (usbInterface == NULL) {
        usbInterface = usbFuncs->lpFindInterface(deviceInfo, DEFAULT_INTERFACE, DEFAULT_ALTERNATE_SETTING);
        if (usbInterface == NULL) {
            return FALSE;
        }
    }

    // Acquired in this order: the pipes, then the two strings; released on the one way out below
    // in reverse order. The strings are asked for even when the pipes or the class descriptor
    // already rule the device out. Pipes that a slot took over are no longer in reader.pipes.
    AttachedReader reader = {device, usbFuncs, {}, {}};
    DeviceStrings strings = {};
    BOOL taken = FALSE;
    OpenInterfacePipes(device, usbFuncs, usbInterface, &reader.pipes);
    const NTSTATUS descriptorStatus = CcidDecodeClassDescriptor(usbInterface->lpbExtended, &reader.descriptor);
    FetchDeviceStrings(device, usbFuncs, deviceInfo, &strings);
    if (strings.manufacturer != NULL && strings.product != NULL && descriptorStatus == STATUS_SUCCESS &&
        AllPipesOpen(reader.pipes)) {
        taken = AttachSlots(&reader, usbInterface);
    }

    ReleaseDeviceStrings(&strings);
    CloseInterfacePipes(usbFuncs, reader.pipes);
    *acceptControl = taken;
    return taken;
}

namespace {

// The reader is gone: the slot's stream device is deactivated (SCR_Deinit runs), the slot leaves
// the reader's record (the last one closes the pipes) and the block is freed.
BOOL DeviceNotification(LPVOID parameter, DWORD code, LPDWORD* info1, LPDWORD* info2, LPDWORD* info3,
                        LPDWORD* info4) {
    (void)info1;
    (void)info2;
    (void)info3;
    (void)info4;
    if (code != USB_CLOSE_DEVICE) {
        return FALSE;
    }
    InstanceBlock* block = static_cast<InstanceBlock*>(parameter);
    DeactivateDevice(block->record.deviceHandle);
    LeaveReaderDevice(block);
    InstanceBlockFree(block);
    return TRUE;
}

}  // namespace
