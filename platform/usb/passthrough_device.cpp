// A real USB device behind the emulated bus: every transfer the client issues becomes one
// asynchronous libusb transfer, and its end, reported on libusb's event thread, completes the
// bus's transfer (whose routine then runs on the bus's host-driver thread).
#include "passthrough_device.h"

#include <cstring>
#include <vector>

namespace usb_passthrough {
namespace {

constexpr size_t kSetupLength = LIBUSB_CONTROL_SETUP_SIZE;
constexpr unsigned kDescriptorTimeoutMs = 2000;  // a device that cannot describe itself in that time is unusable
constexpr int kActiveConfigurationUnknown = -1;

std::string LibusbText(int error) {
    return std::string(libusb_error_name(error)) + ", " + libusb_strerror(error);
}

// A standard GET_DESCRIPTOR on the default control pipe, synchronous: used only while opening.
bool ReadDescriptor(libusb_device_handle* handle, uint8_t type, uint8_t index, std::vector<BYTE>* bytes,
                    size_t length, std::string* fault) {
    bytes->assign(length, 0);
    const int got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                            static_cast<uint16_t>((type << 8) | index), 0, bytes->data(),
                                            static_cast<uint16_t>(length), kDescriptorTimeoutMs);
    if (got < 0) {
        *fault = "its descriptor of type " + std::to_string(type) + " cannot be read (" + LibusbText(got) + ")";
        return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
}

// The index of the active configuration among the device's configurations.
int ActiveConfigurationIndex(libusb_device* device) {
    libusb_config_descriptor* active = nullptr;
    if (libusb_get_active_config_descriptor(device, &active) != LIBUSB_SUCCESS) {
        return kActiveConfigurationUnknown;
    }
    const uint8_t value = active->bConfigurationValue;
    libusb_free_config_descriptor(active);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(device, index, &config) == LIBUSB_SUCCESS) {
            const bool found = config->bConfigurationValue == value;
            libusb_free_config_descriptor(config);
            if (found) {
                return index;
            }
        }
    }
    return kActiveConfigurationUnknown;
}

// The device and active configuration descriptors, as the device sends them.
bool ReadLayout(libusb_device* device, libusb_device_handle* handle, usb_bus::DeviceLayout* layout,
                std::string* fault) {
    constexpr size_t kDeviceLength = 18;
    constexpr size_t kConfigurationHeader = 9;
    int index = ActiveConfigurationIndex(device);
    if (index == kActiveConfigurationUnknown) {
        index = 0;
    }
    std::vector<BYTE> deviceBytes;
    std::vector<BYTE> configuration;
    if (!ReadDescriptor(handle, LIBUSB_DT_DEVICE, 0, &deviceBytes, kDeviceLength, fault) ||
        !ReadDescriptor(handle, LIBUSB_DT_CONFIG, static_cast<uint8_t>(index), &configuration, kConfigurationHeader,
                        fault)) {
        return false;
    }
    if (configuration.size() >= 4) {
        const size_t total = static_cast<size_t>(configuration[2] | (configuration[3] << 8));
        if (!ReadDescriptor(handle, LIBUSB_DT_CONFIG, static_cast<uint8_t>(index), &configuration, total, fault)) {
            return false;
        }
    }
    if (!LayoutFromDescriptors(deviceBytes, configuration, layout, fault)) {
        *fault = "its descriptors are malformed: " + *fault;
        return false;
    }
    return true;
}

}  // namespace

DWORD UsbErrorFromTransferStatus(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return USB_NO_ERROR;
    case LIBUSB_TRANSFER_ERROR:  // a protocol, CRC or bit-stuffing error on the wire
        return USB_CRC_ERROR;
    case LIBUSB_TRANSFER_STALL:
        return USB_STALL_ERROR;
    case LIBUSB_TRANSFER_OVERFLOW:  // the device sent more than the transfer could hold
        return USB_DATA_OVERRUN_ERROR;
    case LIBUSB_TRANSFER_CANCELLED:
        return USB_CANCELED_ERROR;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_NO_DEVICE:
    default:
        return USB_DEVICE_NOT_RESPONDING_ERROR;
    }
}

// One transfer on the wire: the bus's id, the libusb transfer and the buffer it moves.
struct PassthroughDevice::InFlight {
    PassthroughDevice* owner = nullptr;
    usb_bus::TransferId id = 0;
    bool control = false;
    bool in = false;
    libusb_transfer* transfer = nullptr;
    std::vector<BYTE> buffer;

    ~InFlight() {
        libusb_free_transfer(transfer);
    }
};

std::unique_ptr<PassthroughDevice> PassthroughDevice::Open(libusb_device* device, std::function<void()> gone,
                                                           Notice say, std::string* fault) {
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        *fault = "it cannot be opened (" + LibusbText(opened) + ")";
        if (opened == LIBUSB_ERROR_ACCESS) {
            *fault += ": this user may not write its device file under /dev/bus/usb (see \"With a real reader\" in the README)";
        }
        return nullptr;
    }
    usb_bus::DeviceLayout layout;
    if (!ReadLayout(device, handle, &layout, fault)) {
        libusb_close(handle);
        return nullptr;
    }
    // Where the system can, a kernel driver bound to an interface is detached when the interface
    // is claimed and attached again when it is released; elsewhere nothing is bound to detach.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    return std::unique_ptr<PassthroughDevice>(
        new PassthroughDevice(handle, std::move(layout), std::move(gone), std::move(say)));
}

PassthroughDevice::PassthroughDevice(libusb_device_handle* handle, usb_bus::DeviceLayout layout,
                                     std::function<void()> gone, Notice say)
    : handle_(handle), layout_(std::move(layout)), gone_(std::move(gone)), say_(std::move(say)) {}

PassthroughDevice::~PassthroughDevice() {
    Close();
}

usb_bus::DeviceLayout PassthroughDevice::Layout() {
    return layout_;
}

bool PassthroughDevice::ClaimFor(BYTE endpointAddress) {
    int number = -1;
    for (const usb_bus::InterfaceLayout& usbInterface : layout_.interfaces) {
        for (const usb_bus::EndpointLayout& endpoint : usbInterface.endpoints) {
            if (endpoint.descriptor.bEndpointAddress == endpointAddress) {
                number = usbInterface.descriptor.bInterfaceNumber;
            }
        }
    }
    if (number < 0) {
        return false;
    }
    if (claimed_.count(number) != 0) {
        return true;
    }
    const int claim = libusb_claim_interface(handle_, number);
    if (claim != LIBUSB_SUCCESS) {
        if (refused_.insert(number).second) {
            say_("interface " + std::to_string(number) + " cannot be claimed (" + LibusbText(claim) +
                 "): another program or driver may hold it");
        }
        return false;
    }
    claimed_.insert(number);
    return true;
}

// The client's request as a libusb transfer, without a time limit: the client keeps its own
// limits and closes (cancels) what it no longer waits for.
bool PassthroughDevice::Submit(const usb_bus::TransferRequest& request) {
    auto entry = std::make_unique<InFlight>();
    entry->owner = this;
    entry->id = request.id;
    entry->in = request.in;
    entry->control = request.endpointType == USB_ENDPOINT_TYPE_CONTROL;
    entry->transfer = libusb_alloc_transfer(0);
    if (entry->transfer == nullptr) {
        return false;
    }
    const int length = static_cast<int>(request.length);
    std::lock_guard<std::mutex> held(lock_);
    if (closed_) {
        return false;
    }
    if (entry->control) {
        entry->buffer.assign(kSetupLength + request.length, 0);
        std::memcpy(entry->buffer.data(), request.setup, kSetupLength);
        if (!request.in && request.length != 0) {
            std::memcpy(entry->buffer.data() + kSetupLength, request.outData, request.length);
        }
        libusb_fill_control_transfer(entry->transfer, handle_, entry->buffer.data(), OnTransferDone, entry.get(), 0);
    } else {
        if (!ClaimFor(request.endpointAddress)) {
            return false;
        }
        entry->buffer.assign(request.length, 0);
        if (!request.in && request.length != 0) {
            std::memcpy(entry->buffer.data(), request.outData, request.length);
        }
        if (request.endpointType == USB_ENDPOINT_TYPE_INTERRUPT) {
            libusb_fill_interrupt_transfer(entry->transfer, handle_, request.endpointAddress, entry->buffer.data(),
                                           length, OnTransferDone, entry.get(), 0);
        } else {
            libusb_fill_bulk_transfer(entry->transfer, handle_, request.endpointAddress, entry->buffer.data(), length,
                                      OnTransferDone, entry.get(), 0);
        }
    }
    const int submitted = libusb_submit_transfer(entry->transfer);
    if (submitted != LIBUSB_SUCCESS) {
        if (submitted == LIBUSB_ERROR_NO_DEVICE) {
            gone_();
        }
        return false;
    }
    inFlight_[request.id] = std::move(entry);
    return true;
}

// libusb gives the transfer back later, as cancelled, through OnTransferDone; the bus has already
// ended it, so nothing more reaches the client.
void PassthroughDevice::Cancel(usb_bus::TransferId id) {
    std::lock_guard<std::mutex> held(lock_);
    const auto found = inFlight_.find(id);
    if (found != inFlight_.end()) {
        libusb_cancel_transfer(found->second->transfer);
    }
}

void LIBUSB_CALL PassthroughDevice::OnTransferDone(libusb_transfer* transfer) {
    auto* entry = static_cast<InFlight*>(transfer->user_data);
    entry->owner->Finish(entry);
}

// On libusb's event thread. The bus copies the data before CompleteTransfer returns, and only
// then is the entry released, so Close waits for this to end.
void PassthroughDevice::Finish(InFlight* entry) {
    const libusb_transfer* transfer = entry->transfer;
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
        gone_();
    }
    const DWORD moved = static_cast<DWORD>(transfer->actual_length);
    const BYTE* data = entry->buffer.data() + (entry->control ? kSetupLength : 0);
    usb_bus::CompleteTransfer(entry->id, entry->in ? data : nullptr, moved, UsbErrorFromTransferStatus(transfer->status));
    std::lock_guard<std::mutex> held(lock_);
    inFlight_.erase(entry->id);
    idle_.notify_all();
}

void PassthroughDevice::Close() {
    std::unique_lock<std::mutex> held(lock_);
    if (closed_) {
        return;
    }
    closed_ = true;
    for (const auto& entry : inFlight_) {
        libusb_cancel_transfer(entry.second->transfer);
    }
    // libusb gives back every transfer it holds, also those of a device that went away.
    idle_.wait(held, [this] { return inFlight_.empty(); });
    for (int number : claimed_) {
        libusb_release_interface(handle_, number);
    }
    claimed_.clear();
    held.unlock();
    libusb_close(handle_);
    handle_ = nullptr;
}

}  // namespace usb_passthrough
