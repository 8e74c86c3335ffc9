// The single-slot transport fixture.
#include "transport_fixture.h"

// Brackets each test with counts of allocations, handles, pipes and transfers. SetUp takes them
// before it builds the rig, so that what the rig holds counts as a difference until TearDown
// destroys it.
void TransportTest::SetUp() {
    platform_test::SetClockCompression(kTestClockCompression);
    baseAllocations_ = platform_test::LiveAllocations();
    baseHandles_ = platform_test::LiveHandles();
    basePipes_ = usb_bus::OpenPipeCount();
    baseTransfers_ = usb_bus::OpenTransferCount();
    card = std::make_shared<SimScriptedCard>(kTestAtr);
    rig = std::make_unique<SimReaderSlots>(SimReaderConfig(), std::vector<std::shared_ptr<SimCard>>{card});
    slot = rig->AddSlot(0);
    ForgetRecords();
}

void TransportTest::TearDown() {
    // Runs while the slots still exist, since it asks each one whether it holds the exchange.
    ExpectIdle();
    rig.reset();
    platform_test::ClearAllocationFailures();
    EXPECT_EQ(platform_test::LiveAllocations(), baseAllocations_);
    EXPECT_EQ(platform_test::LiveHandles(), baseHandles_);
    EXPECT_EQ(usb_bus::OpenPipeCount(), basePipes_);
    EXPECT_EQ(usb_bus::OpenTransferCount(), baseTransfers_);
}

void TransportTest::PowerUp() {
    BYTE atr[64];
    DWORD atrLength = sizeof(atr);
    // A failed ASSERT returns from this helper only; the calling test runs on, with its records
    // not cleared.
    ASSERT_EQ(CcidPowerOn(slot, TRUE, atr, &atrLength), STATUS_SUCCESS);
    ForgetRecords();
}

void TransportTest::ForgetRecords() {
    rig->reader.ClearRecords();
    platform_test::ClearRequestedDurations();
}

void TransportTest::ExpectIdle() {
    EXPECT_EQ(usb_bus::OpenTransferCount(), baseTransfers_);
    // `rig` may be null, if a test has reset it.
    for (size_t i = 0; rig && i < rig->SlotCount(); ++i) {
        EXPECT_FALSE(rig->Context(i)->slot->exchangeHeld) << "slot " << i << " still holds its exchange";
    }
}
