// The reader-operation test fixture.
#include "reader_fixture.h"

void ReaderTest::SetUp() {
    platform_test::SetClockCompression(kReaderTestClockCompression);
    // Durations recorded by an earlier test of the same process are not this test's pauses.
    platform_test::ClearRequestedDurations();
    // Baselines are taken before Start builds a rig, so whatever the rig takes has to be given
    // back by TearDown.
    baseAllocations_ = platform_test::LiveAllocations();
    baseHandles_ = platform_test::LiveHandles();
    basePipes_ = usb_bus::OpenPipeCount();
    baseTransfers_ = usb_bus::OpenTransferCount();
}

void ReaderTest::TearDown() {
    // Transfers are counted while the rig still exists, so its destruction cannot hide one left
    // open.
    EXPECT_EQ(usb_bus::OpenTransferCount(), baseTransfers_);
    // The rig and the card go before the remaining counts, since what they still hold would look
    // like a leak.
    rig.reset();
    card.reset();
    platform_test::ClearAllocationFailures();
    EXPECT_EQ(platform_test::LiveAllocations(), baseAllocations_);
    EXPECT_EQ(platform_test::LiveHandles(), baseHandles_);
    EXPECT_EQ(usb_bus::OpenPipeCount(), basePipes_);
}

void ReaderTest::Start(const SimReaderConfig& config, const Bytes& atr) {
    card = std::make_shared<SimScriptedCard>(atr);
    rig = std::make_unique<ReaderRig>(config, card);
}

std::vector<DWORD> ReaderTest::Pauses() const {
    std::vector<DWORD> pauses;
    for (DWORD duration : platform_test::RequestedDurations()) {
        // Requests for 100 and 10000 ms give {100}; a pause of exactly the bulk-in limit would be
        // dropped as well.
        if (duration != kBulkInWaitMs) {
            pauses.push_back(duration);
        }
    }
    return pauses;
}
