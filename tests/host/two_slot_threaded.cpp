// The readers whose slots 0 and 1 both have a card-tracking thread. q30uk has a CCID interface,
// and so an interrupt pipe, per slot; q30uc3 has both slots on one interface, and the thread that
// did not receive a notification learns it from the reader's last slot states on its next pass.
// The last slot states belong to one reader: a second reader of the same model is not disturbed.
#include <gmock/gmock.h>

#include <future>

#include "card_session.h"
#include "interrupt_tap.h"
#include "instance_record.h"
#include "usb_bus.h"

namespace {

using ::testing::ElementsAre;

const DWORD kSeveralTrackingPeriodsMs = 500;
const long kCardWaitHandles = 2;

// The reader's record, from the instance's block (the instance handle is the address of the
// block and of its ReaderContext).
const ReaderDevice* DeviceRecord(DWORD_PTR instance) {
    return reinterpret_cast<const InstanceBlock*>(instance)->record.reader;
}

// The reader's last slot states.
std::vector<LONG> LastSlotStates(DWORD_PTR instance) {
    const ReaderDevice* device = DeviceRecord(instance);
    return {__atomic_load_n(&device->lastSlotState[0], __ATOMIC_SEQ_CST),
            __atomic_load_n(&device->lastSlotState[1], __ATOMIC_SEQ_CST)};
}

class TwoSlotTest : public HostTest {
protected:
    // Opens every active device, in activation order.
    void OpenAll() {
        for (const std::u16string& name : ActiveDeviceNames()) {
            devices.push_back(OpenReader(name));
            ASSERT_NE(devices.back(), INVALID_HANDLE_VALUE);
        }
    }

    // Closes the devices while their reader is still plugged.
    void CloseAll() {
        for (HANDLE device : devices) {
            EXPECT_TRUE(CloseHandle(device));
        }
        devices.clear();
    }

    // A card wait started on the device, returned once it waits.
    std::future<IoResult> WaitFor(HANDLE device, DWORD code) {
        EXPECT_TRUE(Ioctl(device, kResetCardWait).ok);
        const long before = platform_test::LiveHandles();
        std::future<IoResult> result = std::async(std::launch::async, [device, code] { return Ioctl(device, code); });
        EXPECT_TRUE(Eventually([before] { return platform_test::LiveHandles() >= before + kCardWaitHandles; }));
        return result;
    }

    // Delivers the message to the thread and returns once the thread has handled it.
    void Deliver(InterruptTap& reader, DWORD thread, const Bytes& message) {
        const size_t issued = reader.IssuedBy(thread);
        ASSERT_TRUE(reader.NotifyThread(thread, message));
        ASSERT_TRUE(Eventually([&] { return reader.IssuedBy(thread) > issued; }));
    }

    std::vector<DWORD_PTR> Instances() {
        std::vector<DWORD_PTR> instances;
        for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
            instances.push_back(device.context);
        }
        return instances;
    }

    std::vector<HANDLE> devices;
};

// q30uk: each interface reports its own slot.
class Q30ukTest : public TwoSlotTest {
protected:
    void SetUp() override {
        TwoSlotTest::SetUp();
        Install("q30uk");
        reader = std::make_unique<InterruptTap>(ReaderConfigFor(Model("q30uk")));
        reader->Plug();
        usb_bus::WaitForAttachWork();
        ASSERT_EQ(ActiveDeviceNames().size(), 2u);
        OpenAll();
        ASSERT_TRUE(Eventually([this] {
            return reader->PendingInterrupts(0) == 1 && reader->PendingInterrupts(1) == 1;
        }));
        ASSERT_EQ(DeviceRecord(Instances()[0]), DeviceRecord(Instances()[1])) << "one record for both interfaces";
    }

    void TearDown() override {
        CloseAll();
        reader.reset();
        TwoSlotTest::TearDown();
    }

    std::unique_ptr<InterruptTap> reader;
};

TEST_F(Q30ukTest, CardInSlotOneReachesTheInstanceOfSlotOne) {
    std::future<IoResult> waiting = WaitFor(devices[1], IOCTL_SMARTCARD_IS_PRESENT);
    const size_t issued = reader->IssuedInterrupts(1);

    ASSERT_TRUE(reader->Notify(1, {0x50, 0x04}));

    ASSERT_TRUE(Eventually([&] { return reader->IssuedInterrupts(1) > issued; }));
    EXPECT_EQ(CardState(devices[1]), SCARD_PRESENT);
    EXPECT_EQ(CardState(devices[0]), SCARD_ABSENT);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get().ok);
    EXPECT_THAT(LastSlotStates(Instances()[0]), ElementsAre(SCARD_ABSENT, SCARD_PRESENT));
}

TEST_F(Q30ukTest, EmptyReportEmptiesTheReceivingInstanceAndBothLastStates) {
    for (BYTE interfaceNumber : {0, 1}) {
        const size_t issued = reader->IssuedInterrupts(interfaceNumber);
        ASSERT_TRUE(reader->Notify(interfaceNumber, {0x50, interfaceNumber == 0 ? BYTE(0x01) : BYTE(0x04)}));
        ASSERT_TRUE(Eventually([&] { return reader->IssuedInterrupts(interfaceNumber) > issued; }));
    }
    ASSERT_EQ(CardState(devices[0]), SCARD_PRESENT);
    ASSERT_EQ(CardState(devices[1]), SCARD_PRESENT);

    const size_t issued = reader->IssuedInterrupts(0);
    ASSERT_TRUE(reader->Notify(0, {0x50, 0x00}));
    ASSERT_TRUE(Eventually([&] { return reader->IssuedInterrupts(0) > issued; }));

    EXPECT_EQ(CardState(devices[0]), SCARD_ABSENT);
    EXPECT_EQ(CardState(devices[1]), SCARD_PRESENT) << "slot 1 hears only from its own interface";
    EXPECT_THAT(LastSlotStates(Instances()[0]), ElementsAre(SCARD_ABSENT, SCARD_ABSENT));
}

// q30uc3: one interface, both threads on its interrupt pipe. The tap holds back slot 1's instance
// creation until slot 0's thread has issued its transfer, so the first thread the tap sees is the
// thread of slot 0 and the second the thread of slot 1.
class Q30uc3Reader {
public:
    Q30uc3Reader() : tap(ReaderConfigFor(Model("q30uc3"))) {
        tap.HoldSlotUntilInterrupts(1, 1);
        tap.Plug();
        usb_bus::WaitForAttachWork();
        EXPECT_TRUE(Eventually([this] { return tap.InterruptThreads().size() == 2 && tap.PendingInterrupts(0) == 2; }));
        const std::vector<DWORD> threads = tap.InterruptThreads();
        slot0Thread = threads.at(0);
        slot1Thread = threads.at(1);
    }

    InterruptTap tap;
    DWORD slot0Thread = 0;
    DWORD slot1Thread = 0;
};

class Q30uc3Test : public TwoSlotTest {
protected:
    void SetUp() override {
        TwoSlotTest::SetUp();
        Install("q30uc3");
    }
};

TEST_F(Q30uc3Test, SlotZeroLearnsFromTheOtherThreadWithinOnePass) {
    Q30uc3Reader reader;
    ASSERT_EQ(ActiveDeviceNames().size(), 3u);
    OpenAll();
    std::future<IoResult> waiting = WaitFor(devices[0], IOCTL_SMARTCARD_IS_PRESENT);
    const size_t slot0Issued = reader.tap.IssuedBy(reader.slot0Thread);

    Deliver(reader.tap, reader.slot1Thread, {0x50, 0x01});

    EXPECT_EQ(CardState(devices[1]), SCARD_ABSENT) << "the receiving thread's own slot is unchanged";
    EXPECT_EQ(LastSlotStates(Instances()[0])[0], static_cast<LONG>(SCARD_PRESENT));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get().ok);
    EXPECT_EQ(CardState(devices[0]), SCARD_PRESENT);
    EXPECT_EQ(reader.tap.IssuedBy(reader.slot0Thread), slot0Issued)
        << "slot 0's thread received nothing: its pass synchronised it";
    CloseAll();
}

TEST_F(Q30uc3Test, CardsInBothSlotsReportOnlySlotZero) {
    Q30uc3Reader reader;
    OpenAll();

    Deliver(reader.tap, reader.slot0Thread, {0x50, 0x05});
    Sleep(kSeveralTrackingPeriodsMs);

    EXPECT_EQ(CardState(devices[0]), SCARD_PRESENT);
    EXPECT_EQ(CardState(devices[1]), SCARD_ABSENT);
    EXPECT_THAT(LastSlotStates(Instances()[0]), ElementsAre(SCARD_PRESENT, SCARD_ABSENT));
    CloseAll();
}

TEST_F(Q30uc3Test, TwoReadersOfTheModelKeepTheirOwnLastStates) {
    Q30uc3Reader first;
    Q30uc3Reader second;
    ASSERT_EQ(ActiveDeviceNames().size(), 6u);
    OpenAll();
    const std::vector<DWORD_PTR> instances = Instances();
    ASSERT_NE(DeviceRecord(instances[0]), DeviceRecord(instances[3]));

    Deliver(first.tap, first.slot1Thread, {0x50, 0x01});
    ASSERT_TRUE(Eventually([&] { return CardState(devices[0]) == SCARD_PRESENT; }));
    Sleep(kSeveralTrackingPeriodsMs);

    EXPECT_EQ(CardState(devices[3]), SCARD_ABSENT) << "the second reader's slot 0";
    EXPECT_EQ(CardState(devices[4]), SCARD_ABSENT) << "the second reader's slot 1";
    EXPECT_THAT(LastSlotStates(instances[3]), ElementsAre(SCARD_ABSENT, SCARD_ABSENT));
    CloseAll();
}

}  // namespace
