// One opened real USB device as a device model of the emulated bus: its layout read from its
// descriptors, its transfers sent through libusb. The watch (passthrough_watch.cpp) opens it,
// plugs it, and after the bus's Unplug closes it.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "usb_passthrough.h"

namespace usb_passthrough {

class PassthroughDevice : public usb_bus::DeviceModel {
public:
    using Notice = std::function<void(const std::string& message)>;

    // Opens the device and reads its descriptors. NULL, with the reason, when it cannot.
    // `gone` is called (on libusb's event thread) when a transfer finds the device disconnected;
    // `say` reports what the client should know (an interface that cannot be claimed).
    static std::unique_ptr<PassthroughDevice> Open(libusb_device* device, std::function<void()> gone, Notice say,
                                                   std::string* fault);
    ~PassthroughDevice() override;

    usb_bus::DeviceLayout Layout() override;
    bool Submit(const usb_bus::TransferRequest& request) override;
    void Cancel(usb_bus::TransferId id) override;

    // After the bus's Unplug: cancels what is still on the wire, waits for libusb to give every
    // transfer back, releases the claimed interfaces and closes the device.
    void Close();

private:
    struct InFlight;

    PassthroughDevice(libusb_device_handle* handle, usb_bus::DeviceLayout layout, std::function<void()> gone,
                      Notice say);
    static void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer);
    void Finish(InFlight* entry);
    // The interface of the endpoint, claimed; false when it cannot be. Lock held.
    bool ClaimFor(BYTE endpointAddress);

    libusb_device_handle* handle_;
    const usb_bus::DeviceLayout layout_;
    const std::function<void()> gone_;
    const Notice say_;

    std::mutex lock_;
    std::condition_variable idle_;  // a transfer came back from libusb
    std::map<usb_bus::TransferId, std::unique_ptr<InFlight>> inFlight_;
    std::set<int> claimed_;
    std::set<int> refused_;  // interfaces that could not be claimed, reported once
    bool closed_ = false;
};

}  // namespace usb_passthrough
