// Card tracking end to end: the card-tracking thread reads RDR_to_PC_NotifySlotChange from the
// reader's interrupt pipe, keeps the card state up to date and completes waiting IS_PRESENT and
// IS_ABSENT requests; closing the device cancels a waiting request; SCR_Deinit stops the thread.
#include <gmock/gmock.h>

#include <future>
#include <mutex>

#include "card_session.h"
#include "interrupt_tap.h"
#include "usb_bus.h"

namespace {

using ::testing::Each;
using ::testing::Ge;
using ::testing::Le;

const DWORD kCancelPauseMs = 10;
const DWORD kTrackingWaitMs = 100;
const DWORD kDeinitThreadWaitMs = 1000;
const DWORD kSeveralTrackingPeriodsMs = 500;
const long kSeveralTrackingPeriods = 3;
// A card wait holds a power-notification queue and its registration while it waits.
const long kCardWaitHandles = 2;

std::future<IoResult> StartWait(HANDLE device, DWORD code) {
    return std::async(std::launch::async, [device, code] { return Ioctl(device, code); });
}

bool Ready(std::future<IoResult>& result, std::chrono::milliseconds within) {
    return result.wait_for(within) == std::future_status::ready;
}

class CardTrackingTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        Install("q30u");
    }

    // Starts a card wait and returns once it is inside the wait.
    std::future<IoResult> WaitFor(HANDLE device, DWORD code) {
        EXPECT_TRUE(Ioctl(device, kResetCardWait).ok);
        const long before = platform_test::LiveHandles();
        std::future<IoResult> result = StartWait(device, code);
        EXPECT_TRUE(Eventually([before] { return platform_test::LiveHandles() >= before + kCardWaitHandles; }));
        return result;
    }
};

TEST_F(CardTrackingTest, InsertionCompletesAWaitingIsPresent) {
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    Plug(reader);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CardState(device), SCARD_ABSENT);
    std::future<IoResult> waiting = WaitFor(device, IOCTL_SMARTCARD_IS_PRESENT);

    reader.InsertCard(0, NegotiableCard());

    ASSERT_TRUE(Ready(waiting, std::chrono::seconds(10)));
    EXPECT_TRUE(waiting.get().ok);
    EXPECT_EQ(CardState(device), SCARD_PRESENT);
    EXPECT_TRUE(CloseHandle(device));
}

TEST_F(CardTrackingTest, RemovalOfAPoweredCardCompletesAWaitingIsAbsent) {
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    std::shared_ptr<SimScriptedCard> card = NegotiableCard();
    reader.InsertCard(0, card);
    Plug(reader);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    PowerUp(device, *card);
    std::future<IoResult> waiting = WaitFor(device, IOCTL_SMARTCARD_IS_ABSENT);

    reader.RemoveCard(0);

    ASSERT_TRUE(Ready(waiting, std::chrono::seconds(10)));
    EXPECT_TRUE(waiting.get().ok);
    EXPECT_EQ(CardState(device), SCARD_ABSENT);
    EXPECT_TRUE(CloseHandle(device));
}

TEST_F(CardTrackingTest, WaitWithoutNotificationLastsUntilCloseCancelsIt) {
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    reader.InsertCard(0, NegotiableCard());
    Plug(reader);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::future<IoResult> waiting = WaitFor(device, IOCTL_SMARTCARD_IS_ABSENT);
    Sleep(kSeveralTrackingPeriodsMs);
    EXPECT_FALSE(Ready(waiting, std::chrono::milliseconds(0))) << "no notification, no end of the wait";

    platform_test::ClearRequestedDurations();
    EXPECT_TRUE(CloseHandle(device));

    ASSERT_TRUE(Ready(waiting, std::chrono::seconds(10)));
    const IoResult result = waiting.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    const std::vector<DWORD> durations = platform_test::RequestedDurations();
    const auto pauses = std::count(durations.begin(), durations.end(), kCancelPauseMs);
    EXPECT_THAT(pauses, Ge(1));
    EXPECT_THAT(pauses, Le(2)) << "at most two cancel rounds";
}

TEST_F(CardTrackingTest, IdleThreadKeepsOneTransferInFlightAndDeinitStopsItWithinItsWait) {
    // The real clock: the bound below is SCR_Deinit's own wait, and the rest of the unplug needs
    // room on a loaded machine or under an emulator.
    platform_test::SetClockCompression(1);
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    Plug(reader);
    ASSERT_TRUE(Eventually([] { return usb_bus::OpenTransferCount() == 1; }));
    platform_test::ClearRequestedDurations();
    ASSERT_TRUE(Eventually([] {
        const std::vector<DWORD> durations = platform_test::RequestedDurations();
        return std::count(durations.begin(), durations.end(), kTrackingWaitMs) >= kSeveralTrackingPeriods;
    }));
    EXPECT_THAT(platform_test::RequestedDurations(), Each(kTrackingWaitMs)) << "the thread only waits, 100 ms at a time";
    EXPECT_EQ(usb_bus::OpenTransferCount(), 1);

    const DWORD start = GetTickCount();
    reader.Unplug();
    EXPECT_LT(GetTickCount() - start, kDeinitThreadWaitMs) << "the thread ended within SCR_Deinit's wait";
}

// Refused issues are what the thread meets while an unplugged reader waits for SCR_Deinit; a
// transfer that ends at once in a USB error is what a halted interrupt endpoint gives. Either is
// followed by one wait of the pass, not retried at once in a loop.
class InterruptFaultTest : public CardTrackingTest, public ::testing::WithParamInterface<SimTransferFaultKind> {};

TEST_P(InterruptFaultTest, NextTransferIsIssuedAfterOneWait) {
    const size_t kFaults = 4;
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    std::mutex lock;
    std::vector<DWORD> struckAt;
    reader.SetFaultObserver([&](const SimFaultStrike&) {
        std::lock_guard<std::mutex> held(lock);
        struckAt.push_back(GetTickCount());
    });
    Plug(reader);
    ASSERT_TRUE(Eventually([] { return usb_bus::OpenTransferCount() == 1; }));
    for (size_t i = 0; i < kFaults; ++i) {
        reader.FaultNextTransfer(SimPipe::interrupt, SimTransferFault{GetParam(), USB_STALL_ERROR, 0}, 0, "fault");
    }
    reader.QueueRawNotification({0x50, 0x02});  // ends the transfer in flight: the next ones fail

    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> held(lock);
        return struckAt.size() == kFaults;
    }));
    ASSERT_TRUE(Eventually([] { return usb_bus::OpenTransferCount() == 1; })) << "issued again once the faults end";
    std::lock_guard<std::mutex> held(lock);
    for (size_t i = 1; i < struckAt.size(); ++i) {
        EXPECT_GE(struckAt[i] - struckAt[i - 1], kTrackingWaitMs) << "fault " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptFaultTest,
                         ::testing::Values(SimTransferFaultKind::refused, SimTransferFaultKind::usbError),
                         [](const ::testing::TestParamInfo<SimTransferFaultKind>& info) {
                             return info.param == SimTransferFaultKind::refused ? "Refused" : "EndsInUsbError";
                         });

// One notification after another, read by the thread of a one-slot reader: the card state it
// leaves, and whether a card wait was woken. A wait is woken when the card comes or goes; the
// probe is the wait that the new state does not satisfy, which returns at once only when woken.
struct NotificationCase {
    const char* name;
    bool cardAtPlug;
    bool powered;
    std::vector<Bytes> messages;
    DWORD before;
    DWORD after;
    bool signalled;
};

void PrintTo(const NotificationCase& c, std::ostream* out) {
    *out << c.name;
}

class NotificationTest : public HostTest, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationTest, StateAndWakeUp) {
    const NotificationCase& c = GetParam();
    Install("q30u");
    InterruptTap reader(ReaderConfigFor(Model("q30u")));
    std::shared_ptr<SimScriptedCard> card = NegotiableCard();
    if (c.cardAtPlug) {
        reader.Reader().InsertCard(0, card);
    }
    reader.Plug();
    usb_bus::WaitForAttachWork();
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    if (c.powered) {
        PowerUp(device, *card);
    }
    ASSERT_EQ(CardState(device), c.before);
    ASSERT_TRUE(Eventually([&] { return reader.PendingInterrupts(0) == 1; }));
    ASSERT_TRUE(Ioctl(device, kResetCardWait).ok);

    for (const Bytes& message : c.messages) {
        const size_t issued = reader.IssuedInterrupts(0);
        ASSERT_TRUE(reader.Notify(0, message));
        // Handled once the thread has issued its next transfer.
        ASSERT_TRUE(Eventually([&] { return reader.IssuedInterrupts(0) > issued; }));
    }
    EXPECT_EQ(CardState(device), c.after);

    const DWORD probe = c.after > SCARD_ABSENT ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
    const long handlesBefore = platform_test::LiveHandles();
    std::future<IoResult> waiting = StartWait(device, probe);
    if (c.signalled) {
        ASSERT_TRUE(Ready(waiting, std::chrono::seconds(10)));
        EXPECT_TRUE(waiting.get().ok);
        EXPECT_TRUE(CloseHandle(device));
    } else {
        // Closed only once the wait is in place: a close before the call reaches the driver would
        // answer the call with an invalid handle instead.
        EXPECT_TRUE(Eventually([&] { return platform_test::LiveHandles() >= handlesBefore + kCardWaitHandles; }))
            << "the wait never began or ended at once";
        EXPECT_FALSE(Ready(waiting, std::chrono::milliseconds(50))) << "woken without a change";
        EXPECT_TRUE(CloseHandle(device));
        EXPECT_EQ(waiting.get().error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneSlot, NotificationTest,
    ::testing::Values(
        NotificationCase{"InsertionIntoAnEmptySlot", false, false, {{0x50, 0x01}}, SCARD_ABSENT, SCARD_PRESENT, true},
        NotificationCase{"PresentAndChangedKeepsAPoweredCard", true, true, {{0x50, 0x03}}, SCARD_SPECIFIC,
                         SCARD_SPECIFIC, false},
        NotificationCase{"RemovalOfAPoweredCard", true, true, {{0x50, 0x02}}, SCARD_SPECIFIC, SCARD_ABSENT, true},
        NotificationCase{"EmptyAgain", false, false, {{0x50, 0x00}}, SCARD_ABSENT, SCARD_ABSENT, false},
        NotificationCase{"OtherTypesAndShortMessagesAreIgnored", true, false, {{0x81, 0x00}, {0x50}},
                         SCARD_PRESENT, SCARD_PRESENT, false}),
    [](const ::testing::TestParamInfo<NotificationCase>& info) { return info.param.name; });

}  // namespace
