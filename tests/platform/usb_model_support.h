// A programmable USB device model for the host driver's tests: one interface with a bulk-out, a
// bulk-in and an interrupt-in endpoint, a class-specific descriptor, and transfers that wait
// until the test completes them (or are completed at once when the test asks for that).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "usb_bus.h"

constexpr BYTE kTestBulkOut = 0x01;
constexpr BYTE kTestBulkIn = 0x82;
constexpr BYTE kTestInterruptIn = 0x83;
constexpr WORD kTestVendor = 0x1234;
constexpr WORD kTestProduct = 0x5678;

// A 54-byte CCID class descriptor: bLength, bDescriptorType, bcdCCID 1.10, the rest 0.
std::vector<BYTE> CcidClassDescriptorStart();

class TestDeviceModel : public usb_bus::DeviceModel {
public:
    usb_bus::DeviceLayout Layout() override;
    bool Submit(const usb_bus::TransferRequest& request) override;
    void Cancel(usb_bus::TransferId id) override;

    // What Submit() does with the next transfers.
    bool refuse = false;
    bool completeOutAtOnce = false;                 // OUT: take everything inside Submit()
    std::vector<BYTE> inAtOnce;                      // IN: answer with these bytes inside Submit()
    bool answerInAtOnce = false;
    BYTE interfaceClass = USB_SMART_CARD_INTERFACE_CLASS;
    std::vector<BYTE> interfaceExtended = CcidClassDescriptorStart();  // the interface's class-specific bytes

    std::vector<usb_bus::TransferRequest> Requests();
    // The transfers the bus said were cancelled, in order.
    std::vector<usb_bus::TransferId> Cancelled();
    // Waits (bounded) until `count` requests have been submitted.
    bool WaitForRequests(size_t count);

private:
    std::mutex lock_;
    std::condition_variable submitted_;
    std::vector<usb_bus::TransferRequest> requests_;
    std::vector<usb_bus::TransferId> cancelled_;
};

// Counts completion-routine calls and the thread they ran on.
struct RoutineProbe {
    std::mutex lock;
    std::condition_variable called;
    int calls = 0;
    std::thread::id thread;

    static DWORD Routine(LPVOID parameter);
    bool WaitForCalls(int count);
};

// Opens the three pipes of the test interface.
struct TestPipes {
    USB_PIPE bulkOut = nullptr;
    USB_PIPE bulkIn = nullptr;
    USB_PIPE interruptIn = nullptr;
};
TestPipes OpenTestPipes(USB_HANDLE device);
void CloseTestPipes(const TestPipes& pipes);
