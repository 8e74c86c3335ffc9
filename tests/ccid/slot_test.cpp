// The device record that the slots of one reader share.
#include "platform_test.h"
#include "transport_fixture.h"

namespace {

// Checks how the shared device record is created, counted and released. A failed allocation must
// give a null device and leave nothing allocated. With two slots, the pipes and USB functions are
// common while events and sequence counters are separate, and the pipes close when the second slot
// is removed.
TEST(CcidDevice, NoMemoryGivesNoDevice) {
    long allocations = platform_test::LiveAllocations();
    platform_test::FailNextAllocations(1);
    EXPECT_EQ(CcidDeviceCreate(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(platform_test::LiveAllocations(), allocations);
}

class TwoSlots : public TransportTest {};

TEST_F(TwoSlots, ShareThePipesButNotTheirSequenceOrEvents) {
    // The one-slot reader has to go first: assigning directly would build the new rig while the
    // old one was still plugged in. The fixture's `slot` goes with it and is not used below.
    rig.reset();
    rig = std::make_unique<SimReaderSlots>(MultiSlotConfig(2), std::vector<std::shared_ptr<SimCard>>{card, card});
    // Counted after the rig has opened its three pipes, hence `pipes - 3` at the end.
    long pipes = usb_bus::OpenPipeCount();
    CcidSlot* first = rig->AddSlot(0);
    CcidSlot* second = rig->AddSlot(1);
    EXPECT_EQ(first->bulkInPipe, second->bulkInPipe);
    EXPECT_EQ(first->bulkOutPipe, second->bulkOutPipe);
    EXPECT_EQ(first->interruptPipe, second->interruptPipe);
    EXPECT_EQ(first->usbFuncs, second->usbFuncs);
    EXPECT_NE(first->bulkInEvent, second->bulkInEvent);
    EXPECT_EQ(rig->device->referenceCount, 2);

    UCHAR iccStatus = 0;
    ASSERT_EQ(CcidGetSlotStatus(second, &iccStatus), STATUS_SUCCESS);
    ASSERT_EQ(CcidGetSlotStatus(second, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(first->sequence, 0);
    EXPECT_EQ(second->sequence, 2);
    EXPECT_EQ(CommandsSent(rig->reader).back()[5], 1);  // bSlot

    // The pipes stay open until the last slot of the device has gone.
    EXPECT_EQ(rig->RemoveSlot(first), 1);
    EXPECT_EQ(usb_bus::OpenPipeCount(), pipes);
    EXPECT_EQ(CcidGetSlotStatus(second, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(rig->RemoveSlot(second), 0);
    EXPECT_EQ(usb_bus::OpenPipeCount(), pipes - 3);
}

}  // namespace
