// The client side of one CCID interface of a simulated reader, as a driver would drive it through
// the USB function table: pipes opened from the interface, messages written in 64-byte pieces,
// bulk-in and interrupt transfers waited for through their completion routines.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "ccid_message.h"
#include "ccid_reader.h"
#include "usb_bus.h"

struct InResult {
    bool completed = false;
    DWORD usbError = USB_NOT_COMPLETE_ERROR;
    std::vector<BYTE> data;
};

class TestHost {
public:
    explicit TestHost(USB_HANDLE device, BYTE interfaceNumber = 0);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool HasPipes() const { return bulkOut_ && bulkIn_ && interrupt_; }
    // Sends one bulk-out transfer; the answer is the bytes moved (0 when it could not be issued).
    DWORD BulkOut(const std::vector<BYTE>& piece, DWORD* usbError = nullptr);
    // Sends a whole message in pieces of at most 64 bytes.
    void SendMessage(const std::vector<BYTE>& message);
    InResult BulkIn(DWORD length = 64);
    // Gathers one message from bulk-in transfers until its dwLength has arrived.
    std::vector<BYTE> ReadMessage();
    InResult Interrupt(DWORD length = 64);
    // Starts a transfer and hands it back without waiting (the caller closes it).
    USB_TRANSFER StartBulkIn(BYTE* buffer, DWORD length);
    USB_TRANSFER StartInterrupt(BYTE* buffer, DWORD length);

private:
    InResult WaitIn(USB_PIPE pipe, bool interrupt, DWORD length);

    LPCUSB_FUNCS usb_;
    USB_PIPE bulkOut_ = nullptr;
    USB_PIPE bulkIn_ = nullptr;
    USB_PIPE interrupt_ = nullptr;
};

// Every test ends with the bus as it found it: nothing plugged, no pipe or transfer left open.
class BusCleanTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
        EXPECT_EQ(usb_bus::OpenPipeCount(), 0);
        EXPECT_EQ(usb_bus::OpenTransferCount(), 0);
    }
};

// A simulated reader plugged into the bus with a card in slot 0, driven from its client side.
// TearDown unplugs it before the bus is checked.
class SimReaderTest : public BusCleanTest {
protected:
    // `protocol`, when given, serves slot 0 in place of the reader's own.
    void PlugReader(const SimReaderConfig& config, std::shared_ptr<SimCard> card,
                    std::shared_ptr<SimSlotProtocol> protocol = nullptr);
    void TearDown() override;
    // One CCID message out, the whole answer back.
    std::vector<BYTE> Exchange(const std::vector<BYTE>& command);

    std::unique_ptr<SimCcidReader> reader;
    std::unique_ptr<TestHost> host;
};
