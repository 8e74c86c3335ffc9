// USB pass-through: a real USB device, reached through libusb, plugged on the emulated bus as a
// usb_bus::DeviceModel, so the client drivers on the bus cannot tell it from a simulated one.
//
// How to use it:
//   usb_passthrough::DeviceWatch watch({0x08E6, 0x4433}, sink);   // sink: where messages go
//   std::string message;
//   switch (watch.Start(&message)) ...   // plugged now, absent (plugged when it appears), or failed
//   ...
//   watch.Stop();                        // also done by the destructor
//
// The watch follows the device with libusb's hot-plug events where the system offers them, and
// otherwise by looking for it every half second: it is plugged on the bus when it appears and
// unplugged when it goes, also when it goes in the middle of an exchange (its transfers then end
// with USB_DEVICE_NOT_RESPONDING_ERROR; a transfer that finds the device gone is news enough where
// no hot-plug event comes, as on a system without udev's daemon). Its descriptors (device, the active configuration with
// every interface, the class-specific bytes and the endpoints) make the bus's layout; bulk,
// interrupt and control transfers go to the device as asynchronous libusb transfers and complete
// on the bus's host-driver thread. A transfer that the client closes before it completes is
// cancelled on the wire. An interface is claimed when its first transfer comes (a kernel driver
// bound to it is detached then and attached again at the end), so only the interfaces the client
// uses are taken from the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usb_bus.h"

namespace usb_passthrough {

struct UsbId {
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// "08e6:4433", as lsusb writes it.
std::string UsbIdText(UsbId id);

// The layout the bus presents for a device with these descriptors: the 18-byte device descriptor
// and the configuration descriptor with everything wTotalLength covers. An interface takes the
// class-specific descriptors between it and its first endpoint, an endpoint those after it;
// descriptors before the first interface (an interface association) belong to no interface.
// False, with the reason, for bytes that are not such descriptors.
bool LayoutFromDescriptors(const std::vector<BYTE>& device, const std::vector<BYTE>& configuration,
                           usb_bus::DeviceLayout* layout, std::string* fault);

// The CE USB error for the status of a finished libusb transfer (enum libusb_transfer_status).
DWORD UsbErrorFromTransferStatus(int status);

enum class WatchStart {
    plugged,  // the device is on the bus
    absent,   // not connected now; it is plugged when it appears
    failed,   // libusb could not be started, or the device is there but cannot be opened
};

class DeviceWatch {
public:
    using MessageSink = std::function<void(const std::string& message)>;

    DeviceWatch(UsbId id, MessageSink sink);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Starts following the device. `message` says why for absent and failed.
    WatchStart Start(std::string* message);
    // Unplugs the device if it is plugged and stops following it.
    void Stop();
    // The device's handle on the bus, or NULL while it is not plugged.
    USB_HANDLE Plugged() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usb_passthrough
