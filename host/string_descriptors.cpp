// String descriptors over the default control pipe: a standard GET_DESCRIPTOR request for one
// string, waited for through its completion routine.
#include "string_descriptors.h"

namespace {

const DWORD DESCRIPTOR_FLAGS = USB_SHORT_TRANSFER_OK;
const DWORD DESCRIPTOR_WAIT_MS = 10000;

NTSTATUS WaitForDescriptor(LPCUSB_FUNCS usbFuncs, USB_TRANSFER transfer, HANDLE event) {
    switch (WaitForSingleObject(event, DESCRIPTOR_WAIT_MS)) {
        case WAIT_OBJECT_0: {
            // The USB error of the status is not looked at: the strings only have to be readable.
            DWORD transferred = 0;
            DWORD usbError = USB_NO_ERROR;
            return usbFuncs->lpGetTransferStatus(transfer, &transferred, &usbError) ? STATUS_SUCCESS
                                                                                    : STATUS_UNSUCCESSFUL;
        }
        case WAIT_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS FetchStringDescriptor(USB_HANDLE device, LPCUSB_FUNCS usbFuncs, UCHAR index, WORD language,
                               PBYTE* buffer) {
    *buffer = static_cast<PBYTE>(LocalAlloc(LPTR, STRING_DESCRIPTOR_ROOM));
    if (*buffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    HANDLE event = CreateEvent(NULL, FALSE, FALSE, NULL);
    if (event == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USB_TRANSFER transfer =
        usbFuncs->lpGetDescriptor(device, DescriptorComplete, &event, DESCRIPTOR_FLAGS, USB_STRING_DESCRIPTOR_TYPE,
                                  index, language, static_cast<WORD>(STRING_DESCRIPTOR_ROOM), *buffer);
    if (transfer != NULL) {
        status = WaitForDescriptor(usbFuncs, transfer, event);
        // Closing cancels a request still in flight; its routine no longer runs afterwards.
        usbFuncs->lpCloseTransfer(transfer);
    }
    CloseHandle(event);
    return status;
}

DWORD DescriptorComplete(LPVOID parameter) {
    SetEvent(*static_cast<HANDLE*>(parameter));
    return 0;
}
