// A reader unplugged while a client request is inside the driver: the request fails, the instance
// is destroyed only after the request has left it, and everything is released (the fixture
// checks; the sanitizer runs check the memory).
#include <gmock/gmock.h>

#include <future>

#include "card_session.h"
#include "usb_bus.h"

namespace {

const long kCardWaitHandles = 2;
const DWORD kLastDestructionPauseMs = 96;
const DWORD kResumeSettleMs = 10000;
// The settle pause needs no USB transfer to keep pace with it.
const DWORD kSettleCompression = 100;

class UnplugTest : public HostTest {
protected:
    void SetUp() override {
        hostWorkOnCallingThread_ = false;  // the unplug's own host-driver thread meets calls in flight
        HostTest::SetUp();
        Install("q30u");
    }
};

TEST_F(UnplugTest, TransmitInFlightFails) {
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    std::shared_ptr<SimScriptedCard> card = NegotiableCard();
    reader.InsertCard(0, card);
    Plug(reader);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    PowerUp(device, *card);
    const long idleTransfers = usb_bus::OpenTransferCount();
    SimTransferFault hang;
    hang.kind = SimTransferFaultKind::neverComplete;
    reader.FaultNextTransfer(SimPipe::bulkIn, hang);

    std::future<IoResult> transmit = std::async(std::launch::async, [device] {
        return Ioctl(device, IOCTL_SMARTCARD_TRANSMIT, Join(IoHeader(SCARD_PROTOCOL_T1), kGetChallenge), 64);
    });
    ASSERT_TRUE(Eventually([idleTransfers] { return usb_bus::OpenTransferCount() > idleTransfers; }))
        << "the answer's bulk-in transfer waits";
    reader.Unplug();

    ASSERT_EQ(transmit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const IoResult result = transmit.get();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error, 0u);
    EXPECT_TRUE(platform_test::ActiveDevices().empty());
    CloseHandle(device);
}

TEST_F(UnplugTest, CardWaitIsCancelled) {
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    Plug(reader);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Ioctl(device, kResetCardWait).ok);
    const long before = platform_test::LiveHandles();
    std::future<IoResult> waiting =
        std::async(std::launch::async, [device] { return Ioctl(device, IOCTL_SMARTCARD_IS_PRESENT); });
    ASSERT_TRUE(Eventually([before] { return platform_test::LiveHandles() >= before + kCardWaitHandles; }));

    reader.Unplug();

    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const IoResult result = waiting.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(device);
}

// A card wait that sees a resume when it is cancelled pauses 10000 ms before it returns: longer than
// the 32, 64 and 96 ms that destruction pauses for calls in progress. The instance must outlive
// the call, which still counts itself out of the block when it returns.
TEST_F(UnplugTest, CallStillInProgressAfterTheDestructionPausesIsWaitedFor) {
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    Plug(reader);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Ioctl(device, kResetCardWait).ok);
    const long before = platform_test::LiveHandles();
    std::future<IoResult> waiting =
        std::async(std::launch::async, [device] { return Ioctl(device, IOCTL_SMARTCARD_IS_PRESENT); });
    ASSERT_TRUE(Eventually([before] { return platform_test::LiveHandles() >= before + kCardWaitHandles; }));
    platform_test::SetClockCompression(kSettleCompression);
    platform_test::PostResume();
    platform_test::ClearRequestedDurations();

    reader.Unplug();

    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    const std::vector<DWORD> durations = platform_test::RequestedDurations();
    EXPECT_THAT(durations, ::testing::Contains(kResumeSettleMs));
    EXPECT_GE(std::count(durations.begin(), durations.end(), kLastDestructionPauseMs), 2)
        << "the wait went on past the third pause";
    CloseHandle(device);
}

}  // namespace
