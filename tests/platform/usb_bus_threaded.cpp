// The emulated USB host driver: device information, pipes, asynchronous transfers with their
// completion thread, cancellation by close, and unplugging with transfers in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_test.h"
#include "usb_bus.h"
#include "usb_model_support.h"

namespace {

// Each test starts with its own model plugged in and three open pipes, and ends with a check that
// nothing is left over, so a test that forgets to close a transfer or an extra pipe fails in
// TearDown().
class UsbBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        usb = usb_bus::Functions();
        device = usb_bus::Plug(&model);
        ASSERT_NE(device, nullptr);
        pipes = OpenTestPipes(device);
        ASSERT_NE(pipes.bulkIn, nullptr);
    }
    // The counts are read last, when pipes and device are both gone. A test may have unplugged the
    // device already: a second Unplug() of the same handle changes nothing.
    void TearDown() override {
        CloseTestPipes(pipes);
        usb_bus::Unplug(device);
        EXPECT_EQ(usb_bus::OpenPipeCount(), 0);
        EXPECT_EQ(usb_bus::OpenTransferCount(), 0);
        EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
    }

    // The probe and the buffer belong to the caller and have to outlive the transfer. The default
    // flags let a short answer succeed, such as 5 bytes for a length of 64.
    USB_TRANSFER BulkIn(RoutineProbe* probe, BYTE* buffer, DWORD length, DWORD flags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK) {
        return usb->lpIssueBulkTransfer(pipes.bulkIn, RoutineProbe::Routine, probe, flags, length, buffer, 0);
    }

    LPCUSB_FUNCS usb = nullptr;
    TestDeviceModel model;
    USB_HANDLE device = nullptr;
    // A test that closes one of these itself sets the member to null, so that CloseTestPipes()
    // skips it.
    TestPipes pipes;
};

TEST_F(UsbBusTest, DeviceInformationDescribesTheModel) {
    LPCUSB_DEVICE info = usb->lpGetDeviceInfo(device);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Descriptor.idVendor, kTestVendor);
    EXPECT_EQ(info->Descriptor.iProduct, 2);
    ASSERT_EQ(info->dwNumInterfaces, 1u);

    LPCUSB_INTERFACE usbInterface = usb->lpFindInterface(info, 0, 0);
    ASSERT_NE(usbInterface, nullptr);
    EXPECT_EQ(usbInterface->Descriptor.bNumEndpoints, 3);  // what is there, not what the model claimed
    // Index 2 is the interrupt endpoint because the bus keeps the order in which Layout() lists
    // them: bulk out, bulk in, interrupt in.
    EXPECT_EQ(usbInterface->lpEndpoints[2].Descriptor.bEndpointAddress, kTestInterruptIn);
    ASSERT_NE(usbInterface->lpbExtended, nullptr);
    EXPECT_EQ(usbInterface->lpbExtended[0], 0x36);
    EXPECT_EQ(usbInterface->lpbExtended[1], 0x21);

    // The model has only interface 0 with alternate setting 0, so a wrong number and a wrong
    // setting both find nothing.
    EXPECT_EQ(usb->lpFindInterface(info, 1, 0), nullptr);
    EXPECT_EQ(usb->lpFindInterface(info, 0, 1), nullptr);
    EXPECT_EQ(usb_bus::OpenPipeCount(), 3);
}

// A client reads a class-specific descriptor as far as its bLength says; the host driver hands
// out whole descriptors only.
TEST(UsbBusExtendedBytes, OnlyWholeDescriptorsReachTheClient) {
    const std::vector<BYTE> whole = CcidClassDescriptorStart();
    // A whole 4-byte descriptor followed by 53 of the class descriptor's 54 bytes: the second
    // bLength asks for 0x36 (54) bytes and one is missing, so only the first 4 may come out.
    std::vector<BYTE> wholeThenCut = {0x04, 0x24, 0x01, 0x02};
    wholeThenCut.insert(wholeThenCut.end(), whole.begin(), whole.end() - 1);
    const struct {
        const char* what;
        std::vector<BYTE> bytes;
        std::vector<BYTE> handedOut;  // empty: lpbExtended is NULL
    } cases[] = {
        {"none", {}, {}},
        {"a bLength of 54 with nothing behind it", {0x36}, {}},
        {"a descriptor cut short", std::vector<BYTE>(whole.begin(), whole.end() - 1), {}},
        {"a bLength below 2", {0x01, 0x21, 0x10}, {}},
        {"a bLength of 0", {0x00, 0x21}, {}},
        {"a whole class descriptor", whole, whole},
        {"a whole descriptor, then one cut short", wholeThenCut, {0x04, 0x24, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        TestDeviceModel model;
        model.interfaceExtended = c.bytes;
        USB_HANDLE device = usb_bus::Plug(&model);
        ASSERT_NE(device, nullptr) << c.what;
        LPCUSB_INTERFACE usbInterface = usb_bus::Functions()->lpGetDeviceInfo(device)->lpInterfaces;
        if (c.handedOut.empty()) {
            EXPECT_EQ(usbInterface->lpbExtended, nullptr) << c.what;
        } else {
            ASSERT_NE(usbInterface->lpbExtended, nullptr) << c.what;
            // lpbExtended comes without a length, so the comparison takes as many bytes as the
            // case expects.
            EXPECT_EQ(std::vector<BYTE>(usbInterface->lpbExtended, usbInterface->lpbExtended + c.handedOut.size()),
                      c.handedOut)
                << c.what;
        }
        usb_bus::Unplug(device);
    }
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
}

TEST_F(UsbBusTest, PipesAreFoundByEndpointAddressAndClosedOnce) {
    // Only the address is filled in, so the bus cannot be matching the whole descriptor or the
    // pointer it handed out.
    USB_ENDPOINT_DESCRIPTOR copy{};
    copy.bEndpointAddress = kTestBulkIn;
    USB_PIPE extra = usb->lpOpenPipe(device, &copy);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(usb_bus::OpenPipeCount(), 4);
    EXPECT_TRUE(usb->lpClosePipe(extra));
    // The handle is dead after the first close, and the repeat must not take another pipe off the
    // count, which is back at 3 below.
    EXPECT_FALSE(usb->lpClosePipe(extra));

    copy.bEndpointAddress = 0x85;  // no such endpoint
    EXPECT_EQ(usb->lpOpenPipe(device, &copy), nullptr);
    EXPECT_EQ(usb->lpOpenPipe(device, nullptr), nullptr);
    EXPECT_EQ(usb_bus::OpenPipeCount(), 3);
}

TEST_F(UsbBusTest, CompletionRoutineRunsOnAHostThreadWithTheData) {
    model.answerInAtOnce = true;  // completed inside the issuing call: the routine must still wait
    model.inAtOnce = {1, 2, 3, 4, 5};
    RoutineProbe probe;
    BYTE buffer[64] = {};
    USB_TRANSFER transfer = BulkIn(&probe, buffer, sizeof(buffer));
    ASSERT_NE(transfer, nullptr);
    ASSERT_TRUE(probe.WaitForCalls(1));
    {
        std::lock_guard<std::mutex> held(probe.lock);
        EXPECT_NE(probe.thread, std::this_thread::get_id());
    }
    DWORD bytes = 0;
    DWORD error = 0xFFFF;
    EXPECT_TRUE(usb->lpIsTransferComplete(transfer));
    EXPECT_TRUE(usb->lpGetTransferStatus(transfer, &bytes, &error));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(error, USB_NO_ERROR);
    EXPECT_EQ(buffer[4], 5);
    // Completion does not release the transfer: the status stays readable until the client closes
    // it, and a second close is refused.
    EXPECT_EQ(usb_bus::OpenTransferCount(), 1);
    EXPECT_TRUE(usb->lpCloseTransfer(transfer));
    EXPECT_FALSE(usb->lpCloseTransfer(transfer));
}

// With the host driver's work on the calling thread, a transfer that a thread on settled time
// completes leaves its routine queued (never inside the issuing call) until that thread settles,
// and the settle runs it there; a routine of a thread on the compressed clock keeps the completion
// thread.
TEST_F(UsbBusTest, HostWorkOnTheCallingThreadRunsASettledThreadsRoutinesAtItsSettle) {
    usb_bus::SetHostWorkOnCallingThread(true);
    // Applies to the calling thread only, which is why the new thread further down is still
    // treated as one on the compressed clock.
    platform_test::SetSettledTimeOnThisThread(usb_bus::WaitForCompletionRoutines);
    model.answerInAtOnce = true;
    model.inAtOnce = {7, 8};
    RoutineProbe probe;
    BYTE buffer[64] = {};
    USB_TRANSFER transfer = BulkIn(&probe, buffer, sizeof(buffer));
    ASSERT_NE(transfer, nullptr);
    // The transfer itself is complete as soon as the issuing call returns; only its routine is
    // still owed, hence 0 calls here and 1 after the settle.
    EXPECT_TRUE(usb->lpIsTransferComplete(transfer));
    {
        std::lock_guard<std::mutex> held(probe.lock);
        EXPECT_EQ(probe.calls, 0) << "the routine ran inside the issuing call or on another thread";
    }
    usb_bus::WaitForCompletionRoutines();
    {
        std::lock_guard<std::mutex> held(probe.lock);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(usb->lpCloseTransfer(transfer));
    platform_test::SetSettledTimeOnThisThread(nullptr);

    RoutineProbe other;
    // The new thread has not asked for settled time. The join makes its write to transfer visible
    // here, and the routine needs no help from the issuing thread, which may have ended by then.
    std::thread([&] { transfer = BulkIn(&other, buffer, sizeof(buffer)); }).join();
    ASSERT_NE(transfer, nullptr);
    ASSERT_TRUE(other.WaitForCalls(1));
    {
        std::lock_guard<std::mutex> held(other.lock);
        EXPECT_NE(other.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(usb->lpCloseTransfer(transfer));
    usb_bus::SetHostWorkOnCallingThread(false);
}

// A routine that sets an event and then needs a lock the woken thread holds: the wake goes out
// before the routine blocks, so both go on (a wake held back until the routine returns would leave
// them waiting on each other for ever).
TEST_F(UsbBusTest, ARoutineMayWaitForALockHeldByTheThreadItWakes) {
    struct Shared {
        HANDLE event = nullptr;
        CRITICAL_SECTION section;
        RoutineProbe probe;
        static DWORD Routine(LPVOID parameter) {
            auto* shared = static_cast<Shared*>(parameter);
            // Wakes the waiter, which owns the section until it returns from its wait and leaves
            // it; the routine blocks on the next line until then.
            SetEvent(shared->event);
            EnterCriticalSection(&shared->section);
            LeaveCriticalSection(&shared->section);
            return RoutineProbe::Routine(&shared->probe);
        }
    } shared;
    // Auto-reset and not signalled at first, so the waiter can only get past its wait through the
    // routine's SetEvent().
    shared.event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    InitializeCriticalSection(&shared.section);
    RoutineProbe holding;
    DWORD waitResult = WAIT_FAILED;
    std::thread waiter([&] {
        EnterCriticalSection(&shared.section);
        // Called directly, as a signal to the test that the section is now held; no transfer is
        // involved.
        RoutineProbe::Routine(&holding);
        waitResult = WaitForSingleObject(shared.event, INFINITE);
        LeaveCriticalSection(&shared.section);
    });
    // The transfer must not complete before the waiter owns the section, or the routine would find
    // it free and the test would prove nothing.
    ASSERT_TRUE(holding.WaitForCalls(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the waiter go to sleep
    BYTE buffer[8] = {};
    USB_TRANSFER transfer = usb->lpIssueBulkTransfer(pipes.bulkIn, Shared::Routine, &shared,
                                                     USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof(buffer), buffer, 0);
    ASSERT_NE(transfer, nullptr);
    const BYTE data[] = {7};
    ASSERT_TRUE(model.WaitForRequests(1));
    EXPECT_TRUE(usb_bus::CompleteTransfer(model.Requests()[0].id, data, 1, USB_NO_ERROR));
    EXPECT_TRUE(shared.probe.WaitForCalls(1));
    waiter.join();
    EXPECT_EQ(waitResult, WAIT_OBJECT_0);
    EXPECT_TRUE(usb->lpCloseTransfer(transfer));
    // Both users of the section are finished once the routine has reported and the waiter is
    // joined; only then may it be deleted.
    DeleteCriticalSection(&shared.section);
    CloseHandle(shared.event);
}

TEST_F(UsbBusTest, InTransferLengthsGiveTheUsbErrorOfTheBus) {
    struct Case {
        DWORD flags;
        std::vector<BYTE> sent;
        DWORD moved;
        DWORD error;
    };
    // Each row asks for 4 bytes. Two bytes move in both of the first rows, and only
    // USB_SHORT_TRANSFER_OK decides between success and an underrun. Six bytes fill the 4 asked
    // for and report an overrun, even with that flag.
    const std::vector<Case> cases = {
        {USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, {1, 2}, 2, USB_NO_ERROR},
        {USB_IN_TRANSFER, {1, 2}, 2, USB_DATA_UNDERRUN_ERROR},
        {USB_IN_TRANSFER, {1, 2, 3, 4}, 4, USB_NO_ERROR},
        {USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, {1, 2, 3, 4, 5, 6}, 4, USB_DATA_OVERRUN_ERROR},
    };
    model.answerInAtOnce = true;
    for (const Case& c : cases) {
        model.inAtOnce = c.sent;
        RoutineProbe probe;
        BYTE buffer[8] = {};
        USB_TRANSFER transfer = BulkIn(&probe, buffer, 4, c.flags);
        ASSERT_NE(transfer, nullptr);
        ASSERT_TRUE(probe.WaitForCalls(1));
        DWORD bytes = 0;
        DWORD error = 0;
        EXPECT_TRUE(usb->lpGetTransferStatus(transfer, &bytes, &error));
        EXPECT_EQ(bytes, c.moved);
        EXPECT_EQ(error, c.error);
        // The buffer holds 8 bytes but the transfer covers indexes 0 to 3, so index 4 is the first
        // byte that an answer of 6 would spoil.
        EXPECT_EQ(buffer[4], 0) << "nothing written beyond the transfer's length";
        usb->lpCloseTransfer(transfer);
    }
}

TEST_F(UsbBusTest, TransferWithoutRoutineReturnsOnlyWhenDone) {
    std::atomic<bool> returned{false};
    USB_TRANSFER transfer = nullptr;
    BYTE data[10] = {};
    // Without a routine the issuing call blocks until completion, so it needs a thread of its own
    // while the test completes the transfer from here.
    std::thread issuer([&] {
        transfer = usb->lpIssueBulkTransfer(pipes.bulkOut, nullptr, nullptr, USB_OUT_TRANSFER, sizeof(data), data, 0);
        returned = true;
    });
    // Once the model has the request, the issuer is inside the call and has nothing to return
    // with, so returned must still be false.
    ASSERT_TRUE(model.WaitForRequests(1));
    EXPECT_FALSE(returned);
    const usb_bus::TransferId id = model.Requests()[0].id;
    // For an OUT transfer there are no bytes to deliver; the number says how many the device took,
    // here 7 of the 10.
    EXPECT_TRUE(usb_bus::CompleteTransfer(id, nullptr, 7, USB_NO_ERROR));
    issuer.join();
    ASSERT_NE(transfer, nullptr);
    DWORD bytes = 0;
    DWORD error = 0;
    EXPECT_TRUE(usb->lpGetTransferStatus(transfer, &bytes, &error));
    EXPECT_EQ(bytes, 7u);
    EXPECT_FALSE(usb_bus::CompleteTransfer(id, nullptr, 10, USB_NO_ERROR)) << "completes once";
    usb->lpCloseTransfer(transfer);
}

TEST_F(UsbBusTest, ClosingATransferInFlightCancelsItAndItsRoutineNeverRuns) {
    RoutineProbe probe;
    BYTE buffer[64] = {};
    USB_TRANSFER transfer = BulkIn(&probe, buffer, sizeof(buffer));
    ASSERT_NE(transfer, nullptr);
    EXPECT_FALSE(usb->lpIsTransferComplete(transfer));
    DWORD bytes = 1;
    DWORD error = 0;
    EXPECT_FALSE(usb->lpGetTransferStatus(transfer, &bytes, &error));
    EXPECT_EQ(error, USB_NOT_COMPLETE_ERROR);

    // The model records the request inside the issuing call, so it can be read without waiting.
    const usb_bus::TransferId id = model.Requests()[0].id;
    EXPECT_TRUE(usb->lpCloseTransfer(transfer));
    EXPECT_FALSE(usb_bus::IsTransferPending(id));
    EXPECT_EQ(model.Cancelled(), std::vector<usb_bus::TransferId>{id});  // a real device withdraws it
    const BYTE late[] = {9, 9};
    // A late answer must find nothing: the client may have reused its buffer after the close.
    EXPECT_FALSE(usb_bus::CompleteTransfer(id, late, sizeof(late), USB_NO_ERROR));
    EXPECT_EQ(buffer[0], 0);

    // A transfer that had completed is only released: nothing is on the wire to withdraw.
    RoutineProbe doneProbe;
    USB_TRANSFER done = BulkIn(&doneProbe, buffer + 2, sizeof(buffer) - 2);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(usb_bus::CompleteTransfer(model.Requests()[1].id, late, sizeof(late), USB_NO_ERROR));
    ASSERT_TRUE(doneProbe.WaitForCalls(1));
    EXPECT_TRUE(usb->lpCloseTransfer(done));
    EXPECT_EQ(model.Cancelled().size(), 1u);
    usb_bus::Unplug(device);  // drains the completion thread
    // Zero calls means something only after the drain, since a routine still queued would not have
    // been counted.
    std::lock_guard<std::mutex> held(probe.lock);
    EXPECT_EQ(probe.calls, 0);
}

TEST_F(UsbBusTest, ATransferMayBeClosedFromItsOwnRoutine) {
    struct SelfClosing {
        USB_TRANSFER transfer = nullptr;
        RoutineProbe probe;
        static DWORD Routine(LPVOID parameter) {
            auto* self = static_cast<SelfClosing*>(parameter);
            usb_bus::Functions()->lpCloseTransfer(self->transfer);
            return RoutineProbe::Routine(&self->probe);
        }
    } self;
    BYTE buffer[8] = {};
    self.transfer = usb->lpIssueBulkTransfer(pipes.bulkIn, SelfClosing::Routine, &self,
                                             USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, sizeof(buffer), buffer, 0);
    ASSERT_NE(self.transfer, nullptr);
    const BYTE data[] = {1};
    // self.transfer is assigned before the completion, so the routine cannot read it while it is
    // still null. That is why the model is not told to answer at once.
    EXPECT_TRUE(usb_bus::CompleteTransfer(model.Requests()[0].id, data, 1, USB_NO_ERROR));
    ASSERT_TRUE(self.probe.WaitForCalls(1));
    usb_bus::Unplug(device);  // the transfer is released once its routine has returned
    EXPECT_EQ(usb_bus::OpenTransferCount(), 0);
}

TEST_F(UsbBusTest, UnplugEndsPendingTransfersThenNotifiesTheClients) {
    struct Notified {
        std::atomic<int> calls{0};
        std::atomic<DWORD> code{0};
        std::atomic<int> routinesSeen{-1};
        RoutineProbe* probe = nullptr;
        std::thread::id thread;
        static BOOL Routine(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
            auto* self = static_cast<Notified*>(parameter);
            std::lock_guard<std::mutex> held(self->probe->lock);
            self->routinesSeen = self->probe->calls;
            self->code = code;
            self->thread = std::this_thread::get_id();
            ++self->calls;
            return TRUE;
        }
    } notified;
    RoutineProbe probe;
    notified.probe = &probe;
    ASSERT_TRUE(usb->lpRegisterNotificationRoutine(device, Notified::Routine, &notified));

    BYTE inBuffer[64] = {};
    USB_TRANSFER pendingIn = BulkIn(&probe, inBuffer, sizeof(inBuffer));
    // Shares the probe with the bulk transfer, so two ended transfers count as 2 calls. Both may
    // use inBuffer because no data ever arrives.
    USB_TRANSFER pendingInterrupt = usb->lpIssueInterruptTransfer(
        pipes.interruptIn, RoutineProbe::Routine, &probe, USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK, 64, inBuffer, 0);
    ASSERT_NE(pendingIn, nullptr);
    ASSERT_NE(pendingInterrupt, nullptr);
    USB_TRANSFER pendingOut = nullptr;
    BYTE outBuffer[10] = {};
    // No routine, so this call blocks until the unplug ends the transfer.
    std::thread issuer([&] {
        pendingOut = usb->lpIssueBulkTransfer(pipes.bulkOut, nullptr, nullptr, USB_OUT_TRANSFER, 10, outBuffer, 0);
    });
    // All three have to be in flight before the unplug; the one on the issuer thread is the one
    // that needs waiting for.
    ASSERT_TRUE(model.WaitForRequests(3));

    usb_bus::Unplug(device);
    issuer.join();

    // Read without waiting: Unplug() must not return before the notification has run.
    EXPECT_EQ(notified.calls, 1);
    EXPECT_EQ(notified.code, USB_CLOSE_DEVICE);
    EXPECT_EQ(notified.routinesSeen, 2) << "both routines ran before the notification";
    EXPECT_NE(notified.thread, std::this_thread::get_id());
    for (USB_TRANSFER transfer : {pendingIn, pendingInterrupt, pendingOut}) {
        DWORD bytes = 1;
        DWORD error = 0;
        ASSERT_NE(transfer, nullptr);
        EXPECT_TRUE(usb->lpGetTransferStatus(transfer, &bytes, &error));
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
        EXPECT_TRUE(usb->lpCloseTransfer(transfer));
    }
    // The device is gone: nothing new starts, but the client can still close what it holds.
    EXPECT_EQ(usb->lpGetDeviceInfo(device), nullptr);
    EXPECT_EQ(BulkIn(&probe, inBuffer, sizeof(inBuffer)), nullptr);
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
    // Unplugging closes no pipe; the three go in TearDown(), after the device.
    EXPECT_EQ(usb_bus::OpenPipeCount(), 3);
}

TEST_F(UsbBusTest, ClosingAPipeCancelsItsPendingTransfers) {
    RoutineProbe probe;
    BYTE buffer[64] = {};
    USB_TRANSFER transfer = BulkIn(&probe, buffer, sizeof(buffer));
    ASSERT_NE(transfer, nullptr);
    // Unlike lpCloseTransfer, closing the pipe ends the transfer but does not release it: its
    // routine runs, its status reads USB_CANCELED_ERROR, and the client still has to close it.
    EXPECT_TRUE(usb->lpClosePipe(pipes.bulkIn));
    pipes.bulkIn = nullptr;
    EXPECT_EQ(model.Cancelled(), std::vector<usb_bus::TransferId>{model.Requests()[0].id});
    ASSERT_TRUE(probe.WaitForCalls(1));
    DWORD bytes = 0;
    DWORD error = 0;
    EXPECT_TRUE(usb->lpGetTransferStatus(transfer, &bytes, &error));
    EXPECT_EQ(error, USB_CANCELED_ERROR);
    usb->lpCloseTransfer(transfer);
    EXPECT_EQ(model.Cancelled().size(), 1u);
}

TEST_F(UsbBusTest, WrongRequestsGetNoTransfer) {
    BYTE buffer[64] = {};
    RoutineProbe probe;
    // The address of a local serves as a handle that is not null yet was never given out by the
    // bus, so a null check alone does not pass this test.
    int stranger = 0;
    auto* fakePipe = reinterpret_cast<USB_PIPE>(&stranger);
    const DWORD in = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
    EXPECT_EQ(usb->lpIssueBulkTransfer(nullptr, nullptr, nullptr, in, 64, buffer, 0), nullptr);
    EXPECT_EQ(usb->lpIssueBulkTransfer(fakePipe, nullptr, nullptr, in, 64, buffer, 0), nullptr);
    EXPECT_EQ(usb->lpIssueBulkTransfer(pipes.bulkIn, nullptr, nullptr, USB_OUT_TRANSFER, 64, buffer, 0), nullptr)
        << "direction differs from the endpoint";
    EXPECT_EQ(usb->lpIssueBulkTransfer(pipes.interruptIn, nullptr, nullptr, in, 64, buffer, 0), nullptr)
        << "bulk transfer on an interrupt pipe";
    EXPECT_EQ(usb->lpIssueInterruptTransfer(pipes.bulkIn, nullptr, nullptr, in, 64, buffer, 0), nullptr);
    EXPECT_EQ(usb->lpIssueBulkTransfer(pipes.bulkIn, nullptr, nullptr, in, 64, nullptr, 0), nullptr);
    // Here the bus finds the request correct and the model turns it down in Submit(); the bus must
    // then drop the transfer, which the count of 0 shows.
    model.refuse = true;
    EXPECT_EQ(BulkIn(&probe, buffer, sizeof(buffer)), nullptr);
    EXPECT_EQ(usb_bus::OpenTransferCount(), 0);

    auto* fakeTransfer = reinterpret_cast<USB_TRANSFER>(&stranger);
    EXPECT_FALSE(usb->lpCloseTransfer(fakeTransfer));
    EXPECT_FALSE(usb->lpGetTransferStatus(fakeTransfer, nullptr, nullptr));
    EXPECT_FALSE(usb->lpIsTransferComplete(nullptr));
    EXPECT_EQ(usb->lpGetDeviceInfo(reinterpret_cast<USB_HANDLE>(&stranger)), nullptr);
    EXPECT_EQ(usb->lpFindInterface(nullptr, 0, 0), nullptr);
    EXPECT_FALSE(usb->lpRegisterNotificationRoutine(device, nullptr, nullptr));
}

TEST(UsbBus, AModelIsPluggedOnceAndUnplugIsIdempotent) {
    TestDeviceModel model;
    USB_HANDLE device = usb_bus::Plug(&model);
    ASSERT_NE(device, nullptr);
    // Refused because the model is still plugged in; after an unplug the same model is accepted
    // again, below.
    EXPECT_EQ(usb_bus::Plug(&model), nullptr);
    EXPECT_EQ(usb_bus::Plug(nullptr), nullptr);
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 1);
    usb_bus::Unplug(device);
    // The handle is stale by now, and a repeat has to leave the count at 0; the fixture relies on
    // this when a test unplugs for itself.
    usb_bus::Unplug(device);
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
    device = usb_bus::Plug(&model);
    EXPECT_NE(device, nullptr) << "plugged again after the unplug";
    usb_bus::Unplug(device);
}

}  // namespace
