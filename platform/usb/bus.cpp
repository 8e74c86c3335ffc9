// The bus of the emulated USB host driver: plugging and unplugging device models, and the
// device information a client reads.
#include <atomic>

#include "../kernel/host_threads.h"
#include "capture.h"
#include "client_drivers.h"
#include "host_state.h"

namespace {

std::atomic<bool> hostWorkOnCallingThread{false};

constexpr BYTE kDeviceDescriptorLength = 18;
constexpr BYTE kInterfaceDescriptorLength = 9;
constexpr BYTE kEndpointDescriptorLength = 7;

// The class-specific bytes of an interface or endpoint as a host driver hands them to its clients:
// whole descriptors only. A client finds each descriptor's extent in its bLength and has nothing
// else to go by, so the bytes are cut after the last descriptor that lies wholly within them (a
// bLength below 2 ends them too); none at all gives NULL.
const BYTE* KeepBytes(UsbDeviceObject* device, const std::vector<BYTE>& bytes) {
    size_t whole = 0;
    while (bytes.size() - whole >= 2 && bytes[whole] >= 2 && bytes[whole] <= bytes.size() - whole) {
        whole += bytes[whole];
    }
    if (whole == 0) {
        return nullptr;
    }
    device->extendedBytes.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    return device->extendedBytes.back().data();
}

// Builds the USB_DEVICE tree once, from the model's layout. Every array is sized before any
// pointer into it is taken, so the pointers stay valid for the device's life.
void BuildDeviceInfo(UsbDeviceObject* device, const usb_bus::DeviceLayout& layout) {
    size_t extendedCount = layout.interfaces.size();
    for (const auto& usbInterface : layout.interfaces) {
        extendedCount += usbInterface.endpoints.size();
    }
    device->extendedBytes.reserve(extendedCount);
    device->endpoints.resize(layout.interfaces.size());
    device->interfaces.resize(layout.interfaces.size());

    for (size_t i = 0; i < layout.interfaces.size(); ++i) {
        const usb_bus::InterfaceLayout& source = layout.interfaces[i];
        std::vector<USB_ENDPOINT>& endpoints = device->endpoints[i];
        endpoints.resize(source.endpoints.size());
        for (size_t e = 0; e < source.endpoints.size(); ++e) {
            endpoints[e].dwCount = sizeof(USB_ENDPOINT);
            endpoints[e].Descriptor = source.endpoints[e].descriptor;
            endpoints[e].Descriptor.bLength = kEndpointDescriptorLength;
            endpoints[e].Descriptor.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
            endpoints[e].lpbExtended = KeepBytes(device, source.endpoints[e].extended);
        }
        USB_INTERFACE& target = device->interfaces[i];
        target.dwCount = sizeof(USB_INTERFACE);
        target.Descriptor = source.descriptor;
        target.Descriptor.bLength = kInterfaceDescriptorLength;
        target.Descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
        target.Descriptor.bNumEndpoints = static_cast<UCHAR>(endpoints.size());
        target.lpbExtended = KeepBytes(device, source.extended);
        target.lpEndpoints = endpoints.empty() ? nullptr : endpoints.data();
    }
    device->info.dwCount = sizeof(USB_DEVICE);
    device->info.Descriptor = layout.descriptor;
    device->info.Descriptor.bLength = kDeviceDescriptorLength;
    device->info.Descriptor.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    device->info.dwNumInterfaces = static_cast<DWORD>(device->interfaces.size());
    device->info.lpInterfaces = device->interfaces.empty() ? nullptr : device->interfaces.data();
}

bool IsModelPlugged(HostState& host, usb_bus::DeviceModel* model) {
    for (UsbDeviceObject* device : host.devices) {
        if (device->plugged && device->model == model) {
            return true;
        }
    }
    return false;
}

void NotifyDeviceClosed(const std::vector<DeviceNotification>& notifications) {
    for (const DeviceNotification& notification : notifications) {
        notification.routine(notification.parameter, USB_CLOSE_DEVICE, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace

HostState& Host() {
    static HostState* host = new HostState;
    return *host;
}

bool IsLiveDevice(HostState& host, UsbDeviceObject* device) {
    return device != nullptr && host.devices.count(device) != 0;
}

void ReleaseDeviceReference(HostState& host, UsbDeviceObject* device) {
    if (--device->references == 0) {
        host.devices.erase(device);
        delete device;
    }
}

namespace usb_bus {

USB_HANDLE Plug(DeviceModel* model) {
    if (model == nullptr) {
        return nullptr;
    }
    const DeviceLayout layout = model->Layout();
    HostState& host = Host();
    auto* device = new UsbDeviceObject;
    {
        std::lock_guard<std::mutex> held(host.lock);
        if (IsModelPlugged(host, model)) {
            delete device;
            return nullptr;
        }
        device->model = model;
        device->plugged = true;
        device->references = 1;
        BuildDeviceInfo(device, layout);
        host.devices.insert(device);
        ++host.pluggedDevices;
        StartCompletionThread(host);
    }
    CaptureDevicePlugged(device, layout);
    OfferDeviceToClients(device);
    return device;
}

// Unplug order: the device's attach work ends (so every driver that took it has registered its
// notification routine), pending transfers end with a USB error, their routines run, no call into
// the model is left in progress, then the clients hear USB_CLOSE_DEVICE on a host-driver thread,
// and the client libraries loaded for the device are released.
void Unplug(USB_HANDLE device) {
    SettleDeviceAttach(device);
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    if (!IsLiveDevice(host, device) || !device->plugged) {
        return;
    }
    device->plugged = false;
    --host.pluggedDevices;
    FinishPendingTransfers(host, USB_DEVICE_NOT_RESPONDING_ERROR,
                           [device](UsbTransferObject* transfer) { return transfer->device == device; });
    host.idle.wait(held, [device] { return device->activeCalls == 0; });
    DrainCompletions(host, held);
    const std::vector<DeviceNotification> notifications = device->notifications;
    held.unlock();

    if (usb_bus::HostWorkOnCallingThread()) {
        NotifyDeviceClosed(notifications);
    } else {
        ceplatform::RunOnHostThread([&notifications] { NotifyDeviceClosed(notifications); });
    }
    ReleaseDeviceClients(device);

    held.lock();
    ReleaseDeviceReference(host, device);
}

void SetHostWorkOnCallingThread(bool on) {
    hostWorkOnCallingThread = on;
}

bool HostWorkOnCallingThread() {
    return hostWorkOnCallingThread;
}

void WaitForCompletionRoutines() {
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    DrainCompletions(host, held);
}

long PluggedDeviceCount() {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return host.pluggedDevices;
}

long OpenPipeCount() {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return static_cast<long>(host.pipes.size());
}

}  // namespace usb_bus
