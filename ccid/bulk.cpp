// Single bulk transfers of at most 64 bytes on the slot's bulk pipes. Every transfer handle is
// closed before the operation returns; closing an unfinished transfer cancels it.
#include <ntstatus.h>

#include "message.h"
#include "transport.h"

namespace {

// The bytes moved by a finished transfer, or a failure when its status cannot be read, it reports
// a USB error, or it claims more bytes than the buffer holds.
NTSTATUS FinishedTransferStatus(const CcidSlot* slot, USB_TRANSFER transfer, DWORD length, DWORD* transferred) {
    DWORD moved = 0;
    DWORD usbError = USB_NO_ERROR;
    if (!slot->usbFuncs->lpGetTransferStatus(transfer, &moved, &usbError)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (usbError != USB_NO_ERROR || moved > length) {
        return STATUS_UNSUCCESSFUL;
    }
    *transferred = moved;
    return STATUS_SUCCESS;
}

NTSTATUS WaitForBulkIn(const CcidSlot* slot) {
    switch (WaitForSingleObject(slot->bulkInEvent, CCID_BULK_IN_TIMEOUT_MS)) {
        case WAIT_OBJECT_0:
            return STATUS_SUCCESS;
        case WAIT_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS CcidBulkOut(CcidSlot* slot, const BYTE* bytes, DWORD length, DWORD* transferred) {
    // An OUT transfer only reads the buffer; the host driver's table has one buffer type for both
    // directions.
    USB_TRANSFER transfer = slot->usbFuncs->lpIssueBulkTransfer(slot->bulkOutPipe, NULL, NULL, CCID_BULK_OUT_FLAGS,
                                                                length, const_cast<BYTE*>(bytes), 0);
    if (transfer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = FinishedTransferStatus(slot, transfer, length, transferred);
    slot->usbFuncs->lpCloseTransfer(transfer);
    return status;
}

NTSTATUS CcidBulkIn(CcidSlot* slot, BYTE* buffer, DWORD length, DWORD* transferred) {
    ResetEvent(slot->bulkInEvent);
    USB_TRANSFER transfer = slot->usbFuncs->lpIssueBulkTransfer(slot->bulkInPipe, CcidBulkInComplete, slot,
                                                                CCID_IN_TRANSFER_FLAGS, length, buffer, 0);
    if (transfer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = WaitForBulkIn(slot);
    if (status == STATUS_SUCCESS) {
        status = FinishedTransferStatus(slot, transfer, length, transferred);
    }
    slot->usbFuncs->lpCloseTransfer(transfer);
    return status;
}

DWORD CcidBulkInComplete(LPVOID parameter) {
    SetEvent(static_cast<CcidSlot*>(parameter)->bulkInEvent);
    return 0;
}
