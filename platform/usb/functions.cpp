// The USB function table that the host driver hands to a client: device information, interfaces,
// pipes, descriptors, bulk and interrupt transfers, and device notifications. Every handle a
// client passes in is checked against the live objects, so a stale or wrong one gets NULL/FALSE.
#include "host_state.h"

namespace {

constexpr BYTE kGetDescriptorRequestType = 0x80;  // device to host, standard, device
constexpr BYTE kGetDescriptorRequest = 6;

// The caller holds the host's lock. The liveness test comes first because a stale handle may point
// at freed memory; `plugged` is read only once the handle is known to be in use.
UsbDeviceObject* PluggedDevice(HostState& host, USB_HANDLE device) {
    return IsLiveDevice(host, device) && device->plugged ? device : nullptr;
}

// The answer points into the device object itself and is no copy, so it is good only as long as
// that object lives. The lock covers the lookup, not the client's later reads.
LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE device) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    UsbDeviceObject* plugged = PluggedDevice(host, device);
    return plugged != nullptr ? &plugged->info : nullptr;
}

// The device is recognised by the address of its `info`, so a client must pass the very pointer
// GetDeviceInfo gave it; a copy of the structure finds nothing.
LPCUSB_INTERFACE FindInterface(LPCUSB_DEVICE deviceInfo, UCHAR interfaceNumber, UCHAR alternateSetting) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    for (UsbDeviceObject* device : host.devices) {
        if (&device->info != deviceInfo || !device->plugged) {
            continue;
        }
        // Number and alternate setting must both match, since interface 0 with settings 0 and 1
        // makes two entries under one number.
        for (const USB_INTERFACE& usbInterface : device->interfaces) {
            if (usbInterface.Descriptor.bInterfaceNumber == interfaceNumber &&
                usbInterface.Descriptor.bAlternateSetting == alternateSetting) {
                return &usbInterface;
            }
        }
    }
    return nullptr;
}

// Searches the endpoint lists of all interfaces in order, and the first hit wins: when two
// alternate settings both use address 0x81, the earlier entry's descriptor is returned.
const USB_ENDPOINT* FindEndpoint(UsbDeviceObject* device, BYTE address) {
    for (const std::vector<USB_ENDPOINT>& endpoints : device->endpoints) {
        for (const USB_ENDPOINT& endpoint : endpoints) {
            if (endpoint.Descriptor.bEndpointAddress == address) {
                return &endpoint;
            }
        }
    }
    return nullptr;
}

// The endpoint is found by its address, so a client may pass its own copy of the descriptor.
USB_PIPE OpenPipe(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR endpoint) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    UsbDeviceObject* plugged = PluggedDevice(host, device);
    if (plugged == nullptr || endpoint == nullptr) {
        return nullptr;
    }
    const USB_ENDPOINT* found = FindEndpoint(plugged, endpoint->bEndpointAddress);
    if (found == nullptr) {
        return nullptr;
    }
    auto* pipe = new UsbPipeObject;
    pipe->device = plugged;
    // Taken from the device's own record, so other fields the client changed in its copy have no
    // effect on the pipe.
    pipe->endpoint = found->Descriptor;
    // ClosePipe gives this reference back through ReleaseDeviceReference; until then the pipe's
    // device pointer stays valid even after an unplug.
    ++plugged->references;
    host.pipes.insert(pipe);
    return pipe;
}

// Transfers still pending on the pipe end as cancelled; their routines run as for any completion.
BOOL ClosePipe(USB_PIPE pipe) {
    HostState& host = Host();
    // A unique_lock, because TellModelCancelled has to drop and retake it.
    std::unique_lock<std::mutex> held(host.lock);
    if (pipe == nullptr || host.pipes.count(pipe) == 0) {
        return FALSE;
    }
    // Gathered before the transfers are finished, as afterwards `complete` no longer tells the
    // cancelled ones from those that had ended earlier. Ids are kept instead of pointers because a
    // record can be closed and reused while the lock is dropped.
    std::vector<usb_bus::TransferId> cancelled;
    host.transfers.ForEachOpen([pipe, &cancelled](UsbTransferObject* transfer) {
        if (transfer->pipe == pipe && !transfer->complete) {
            cancelled.push_back(transfer->id);
        }
    });
    FinishPendingTransfers(host, USB_CANCELED_ERROR, [pipe](UsbTransferObject* transfer) { return transfer->pipe == pipe; });
    // Covers transfers completed long ago but not yet closed too; their records outlive the pipe
    // and would otherwise keep a pointer to deleted memory.
    host.transfers.ForEachOpen([pipe](UsbTransferObject* transfer) {
        if (transfer->pipe == pipe) {
            transfer->pipe = nullptr;
        }
    });
    // Done before the lock can be dropped, so a second close of the same handle on another thread
    // gets FALSE.
    host.pipes.erase(pipe);
    UsbDeviceObject* const device = pipe->device;
    delete pipe;
    if (device->plugged) {
        TellModelCancelled(host, held, device, cancelled);  // the plug's own reference keeps it alive
    }
    // The pipe's reference goes last, after the final use of `device`, since this may be the one
    // that kept the object alive.
    ReleaseDeviceReference(host, device);
    return TRUE;
}

// The pipe is checked and the transfer issued under one take of the host's lock (IssueTransfer);
// the shape here holds what the client asked for.
USB_TRANSFER IssuePipeTransfer(USB_PIPE pipe, BYTE endpointType, LPTRANSFER_NOTIFY_ROUTINE routine,
                               LPVOID parameter, DWORD flags, DWORD size, LPVOID buffer) {
    // A null buffer is accepted only for a transfer of zero length.
    if (pipe == nullptr || (buffer == nullptr && size != 0)) {
        return nullptr;
    }
    usb_bus::TransferRequest shape{};
    shape.endpointType = endpointType;
    shape.in = (flags & USB_IN_TRANSFER) != 0;
    shape.flags = flags;
    shape.length = size;
    return IssueTransfer(nullptr, pipe, shape, routine, parameter, buffer);
}

USB_TRANSFER IssueBulkTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, DWORD flags,
                               DWORD size, LPVOID buffer, ULONG physicalAddress) {
    (void)physicalAddress;  // no DMA on this bus
    return IssuePipeTransfer(pipe, USB_ENDPOINT_TYPE_BULK, routine, parameter, flags, size, buffer);
}

USB_TRANSFER IssueInterruptTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter,
                                    DWORD flags, DWORD size, LPVOID buffer, ULONG physicalAddress) {
    (void)physicalAddress;
    return IssuePipeTransfer(pipe, USB_ENDPOINT_TYPE_INTERRUPT, routine, parameter, flags, size, buffer);
}

// A standard GET_DESCRIPTOR request on the default control pipe.
USB_TRANSFER GetDescriptor(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, DWORD flags,
                           UCHAR type, UCHAR index, WORD language, WORD length, LPVOID buffer) {
    // The lock is released before IssueTransfer, which takes it itself. The device may go in
    // between, in which case IssueTransfer returns NULL.
    UsbDeviceObject* plugged = nullptr;
    {
        HostState& host = Host();
        std::lock_guard<std::mutex> held(host.lock);
        plugged = PluggedDevice(host, device);
    }
    if (plugged == nullptr || (buffer == nullptr && length != 0)) {
        return nullptr;
    }
    usb_bus::TransferRequest shape{};
    shape.endpointAddress = 0;
    shape.endpointType = USB_ENDPOINT_TYPE_CONTROL;
    shape.in = true;
    shape.flags = flags | USB_IN_TRANSFER;
    shape.length = length;
    // Two-byte fields go low byte first, so the index precedes the type: type 1, index 0, language
    // 0 and length 18 give 80 06 00 01 00 00 12 00 in hex.
    const BYTE setup[8] = {kGetDescriptorRequestType, kGetDescriptorRequest, index, type,
                           static_cast<BYTE>(language & 0xFF), static_cast<BYTE>(language >> 8),
                           static_cast<BYTE>(length & 0xFF), static_cast<BYTE>(length >> 8)};
    std::copy(setup, setup + sizeof(setup), shape.setup);
    return IssueTransfer(plugged, nullptr, shape, routine, parameter, buffer);
}

BOOL RegisterNotificationRoutine(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    UsbDeviceObject* plugged = PluggedDevice(host, device);
    if (plugged == nullptr || routine == nullptr) {
        return FALSE;
    }
    // Duplicates are kept: a pair registered twice has two entries and needs two withdrawals.
    plugged->notifications.push_back({routine, parameter});
    return TRUE;
}

BOOL UnRegisterNotificationRoutine(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE routine, LPVOID parameter) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    // Being plugged is not required, so a client can still withdraw its routine after an unplug
    // while the object is referenced.
    if (!IsLiveDevice(host, device)) {
        return FALSE;
    }
    std::vector<DeviceNotification>& list = device->notifications;
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (entry->routine == routine && entry->parameter == parameter) {
            list.erase(entry);
            return TRUE;
        }
    }
    return FALSE;
}

// Filled by position: the order must follow the members of USB_FUNCS, with the structure's size
// first.
const USB_FUNCS kFunctions = {
    sizeof(USB_FUNCS),
    GetDeviceInfo,
    FindInterface,
    OpenPipe,
    ClosePipe,
    GetDescriptor,
    IssueBulkTransfer,
    IssueInterruptTransfer,
    HostIsTransferComplete,
    HostGetTransferStatus,
    HostCloseTransfer,
    RegisterNotificationRoutine,
    UnRegisterNotificationRoutine,
};

}  // namespace

namespace usb_bus {

LPCUSB_FUNCS Functions() {
    return &kFunctions;
}

}  // namespace usb_bus
