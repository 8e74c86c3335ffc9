/*
 * Plays the USB device for the bus tests and gives them something to wait on. The bus takes the
 * device's layout from the model and hands it transfers through Submit(), which records the
 * request and either leaves it pending or completes it before returning. A test waits for the
 * request, takes its id from the recorded list and ends it with usb_bus::CompleteTransfer(); the
 * client's routine then shows up in the probe. The completion switches are read outside lock_, so
 * a test sets them before it issues a transfer.
 */
#include "usb_model_support.h"

#include <chrono>

namespace {

// A safety net only: every wait here normally ends at once.
constexpr std::chrono::seconds kSafetyLimit(10);

usb_bus::EndpointLayout Endpoint(BYTE address, BYTE type) {
    usb_bus::EndpointLayout endpoint{};
    endpoint.descriptor.bEndpointAddress = address;
    endpoint.descriptor.bmAttributes = type;
    endpoint.descriptor.wMaxPacketSize = 64;
    return endpoint;
}

}  // namespace

std::vector<BYTE> CcidClassDescriptorStart() {
    std::vector<BYTE> bytes(0x36, 0);
    bytes[0] = 0x36;
    bytes[1] = 0x21;
    bytes[2] = 0x10;
    bytes[3] = 0x01;
    return bytes;
}

usb_bus::DeviceLayout TestDeviceModel::Layout() {
    usb_bus::DeviceLayout layout{};
    layout.descriptor.idVendor = kTestVendor;
    layout.descriptor.idProduct = kTestProduct;
    layout.descriptor.bcdDevice = 0x0100;
    layout.descriptor.iManufacturer = 1;
    layout.descriptor.iProduct = 2;
    usb_bus::InterfaceLayout usbInterface{};
    usbInterface.descriptor.bInterfaceNumber = 0;
    usbInterface.descriptor.bNumEndpoints = 7;  // wrong on purpose: the bus counts for itself
    usbInterface.descriptor.bInterfaceClass = interfaceClass;
    usbInterface.extended = interfaceExtended;
    // OpenTestPipes() picks endpoints by index, so this order has to match it: 0 bulk out, 1 bulk
    // in, 2 interrupt in.
    usbInterface.endpoints = {Endpoint(kTestBulkOut, USB_ENDPOINT_TYPE_BULK),
                              Endpoint(kTestBulkIn, USB_ENDPOINT_TYPE_BULK),
                              Endpoint(kTestInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT)};
    layout.interfaces.push_back(usbInterface);
    return layout;
}

bool TestDeviceModel::Submit(const usb_bus::TransferRequest& request) {
    {
        std::lock_guard<std::mutex> held(lock_);
        // Refusing comes before recording, so a refused transfer neither appears in Requests() nor
        // wakes WaitForRequests().
        if (refuse) {
            return false;
        }
        requests_.push_back(request);
        requests_.back().outData = nullptr;  // not valid after Submit()
    }
    submitted_.notify_all();
    // lock_ is released by now: std::mutex is not recursive, so a call back into Cancel() during
    // the completion would otherwise deadlock. With neither switch set, the transfer stays pending
    // until the test completes it.
    if (!request.in && completeOutAtOnce) {
        usb_bus::CompleteTransfer(request.id, nullptr, request.length, USB_NO_ERROR);
    } else if (request.in && answerInAtOnce) {
        usb_bus::CompleteTransfer(request.id, inAtOnce.data(), static_cast<DWORD>(inAtOnce.size()), USB_NO_ERROR);
    }
    return true;
}

void TestDeviceModel::Cancel(usb_bus::TransferId id) {
    std::lock_guard<std::mutex> held(lock_);
    cancelled_.push_back(id);
}

std::vector<usb_bus::TransferId> TestDeviceModel::Cancelled() {
    std::lock_guard<std::mutex> held(lock_);
    return cancelled_;
}

std::vector<usb_bus::TransferRequest> TestDeviceModel::Requests() {
    std::lock_guard<std::mutex> held(lock_);
    return requests_;
}

bool TestDeviceModel::WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> held(lock_);
    // The predicate is tested before sleeping, so requests that arrived earlier count; false means
    // the limit ran out.
    return submitted_.wait_for(held, kSafetyLimit, [this, count] { return requests_.size() >= count; });
}

DWORD RoutineProbe::Routine(LPVOID parameter) {
    auto* probe = static_cast<RoutineProbe*>(parameter);
    {
        // Count and thread change together under the lock, so a waiter that sees the call also
        // sees where it ran.
        std::lock_guard<std::mutex> held(probe->lock);
        ++probe->calls;
        probe->thread = std::this_thread::get_id();
    }
    probe->called.notify_all();
    return 0;
}

bool RoutineProbe::WaitForCalls(int count) {
    std::unique_lock<std::mutex> held(lock);
    return called.wait_for(held, kSafetyLimit, [this, count] { return calls >= count; });
}

TestPipes OpenTestPipes(USB_HANDLE device) {
    LPCUSB_FUNCS usb = usb_bus::Functions();
    LPCUSB_INTERFACE usbInterface = usb->lpFindInterface(usb->lpGetDeviceInfo(device), 0, 0);
    TestPipes pipes;
    pipes.bulkOut = usb->lpOpenPipe(device, &usbInterface->lpEndpoints[0].Descriptor);
    pipes.bulkIn = usb->lpOpenPipe(device, &usbInterface->lpEndpoints[1].Descriptor);
    pipes.interruptIn = usb->lpOpenPipe(device, &usbInterface->lpEndpoints[2].Descriptor);
    return pipes;
}

void CloseTestPipes(const TestPipes& pipes) {
    LPCUSB_FUNCS usb = usb_bus::Functions();
    for (USB_PIPE pipe : {pipes.bulkOut, pipes.bulkIn, pipes.interruptIn}) {
        if (pipe != nullptr) {
            usb->lpClosePipe(pipe);
        }
    }
}
