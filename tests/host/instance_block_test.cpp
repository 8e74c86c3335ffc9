// The instance block of a reader slot, and the record that the slots of one attached reader share.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform_test.h"
#include "reader_devices.h"

namespace {

// Looks at raw bytes, so a field added to one of the structures later is covered without a change
// here.
bool AllZero(const void* bytes, size_t size) {
    const BYTE* begin = static_cast<const BYTE*>(bytes);
    return std::all_of(begin, begin + size, [](BYTE b) { return b == 0; });
}

TEST(InstanceBlock, FreshBlockIsZeroAndItsContextPointsAtItsSlot) {
    long allocations = platform_test::LiveAllocations();
    InstanceBlock* block = InstanceBlockAllocate();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->context.slot, &block->slot);
    EXPECT_TRUE(AllZero(&block->slot, sizeof(block->slot)));
    EXPECT_TRUE(AllZero(&block->record, sizeof(block->record)));
    // The slot pointer is the one part of a fresh context that is not zero. It is cleared in a
    // copy, so that the block keeps it for InstanceRecordOf below.
    ReaderContext context = block->context;
    context.slot = nullptr;
    EXPECT_TRUE(AllZero(&context, sizeof(context)));
    EXPECT_EQ(InstanceRecordOf(&block->context), &block->record);
    // Context, slot and record are parts of a single allocation, so one free releases them
    // together.
    EXPECT_EQ(platform_test::LiveAllocations(), allocations + 1);
    InstanceBlockFree(block);
    EXPECT_EQ(platform_test::LiveAllocations(), allocations);
}

TEST(InstanceBlock, NoMemoryGivesNoBlock) {
    long allocations = platform_test::LiveAllocations();
    platform_test::FailNextAllocations(1);
    EXPECT_EQ(InstanceBlockAllocate(), nullptr);
    EXPECT_EQ(platform_test::LiveAllocations(), allocations);
}

// Pipes are only counted as closed here; nothing else of the table is used.
std::vector<USB_PIPE> closedPipes;

BOOL RecordClose(USB_PIPE pipe) {
    closedPipes.push_back(pipe);
    return TRUE;
}

// Each test has to free its blocks and let every joined slot leave, or the count in TearDown
// differs.
class ReaderDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReaderDevicesInitialize();
        closedPipes.clear();
        funcs.dwCount = sizeof(funcs);
        funcs.lpClosePipe = RecordClose;
        // Counted after ReaderDevicesInitialize and compared before ReaderDevicesDelete, so memory
        // those two may manage themselves does not enter the comparison.
        allocations = platform_test::LiveAllocations();
    }
    void TearDown() override {
        EXPECT_EQ(platform_test::LiveAllocations(), allocations);
        ReaderDevicesDelete();
    }

    USB_FUNCS funcs = {};
    // Distinct handles that are never followed.
    BYTE names[4] = {};
    const InterfacePipes opened = {reinterpret_cast<USB_PIPE>(&names[0]), reinterpret_cast<USB_PIPE>(&names[1]),
                                   reinterpret_cast<USB_PIPE>(&names[2])};
    const USB_HANDLE usbDevice = reinterpret_cast<USB_HANDLE>(&names[3]);
    long allocations = 0;
};

TEST_F(ReaderDeviceTest, SlotsOfOneReaderShareOneRecordAndTheLastClosesThePipesOnce) {
    InstanceBlock* first = InstanceBlockAllocate();
    InstanceBlock* second = InstanceBlockAllocate();
    // A copy, because a successful join clears the caller's handles; opened keeps the values for
    // the comparisons.
    InterfacePipes pipes = opened;
    ASSERT_TRUE(JoinReaderDevice(usbDevice, &funcs, &pipes, first));
    // The record took the pipes over; the second slot of the interface gets the record's.
    EXPECT_EQ(pipes.bulkIn, nullptr);
    EXPECT_EQ(pipes.bulkOut, nullptr);
    EXPECT_EQ(pipes.interrupt, nullptr);
    ASSERT_TRUE(JoinReaderDevice(usbDevice, &funcs, &pipes, second));
    ASSERT_NE(first->record.reader, nullptr);
    EXPECT_EQ(first->record.reader, second->record.reader);
    EXPECT_EQ(first->slot.device, second->slot.device);
    EXPECT_EQ(second->slot.interruptPipe, opened.interrupt);
    EXPECT_EQ(second->slot.bulkInPipe, opened.bulkIn);
    // No card has been reported in either slot yet.
    EXPECT_EQ(first->record.reader->lastSlotState[0], static_cast<LONG>(SCARD_ABSENT));
    EXPECT_EQ(first->record.reader->lastSlotState[1], static_cast<LONG>(SCARD_ABSENT));

    // The first leave detaches its own block and closes nothing, as the second slot still uses the
    // pipes.
    LeaveReaderDevice(first);
    EXPECT_EQ(first->record.reader, nullptr);
    EXPECT_TRUE(closedPipes.empty());
    LeaveReaderDevice(second);
    // Comparing the whole list checks the order too: interrupt, bulk out, bulk in, each closed
    // once.
    EXPECT_EQ(closedPipes, (std::vector<USB_PIPE>{opened.interrupt, opened.bulkOut, opened.bulkIn}));
    InstanceBlockFree(first);
    InstanceBlockFree(second);
}

TEST_F(ReaderDeviceTest, NoMemoryLeavesThePipesWithTheCaller) {
    InstanceBlock* block = InstanceBlockAllocate();
    // Puts the failure at position 0, then 1, so a join that fails partway must also give back
    // what it had allocated. The same block serves both rounds and must come out of the first one
    // unjoined.
    for (unsigned failing = 0; failing < 2; ++failing) {
        InterfacePipes pipes = opened;
        platform_test::FailAllocationAfter(failing);
        EXPECT_FALSE(JoinReaderDevice(usbDevice, &funcs, &pipes, block));
        // Drops a failure that is still armed, so it cannot hit the next round.
        platform_test::ClearAllocationFailures();
        EXPECT_EQ(block->record.reader, nullptr);
        EXPECT_EQ(pipes.interrupt, opened.interrupt);
        EXPECT_TRUE(closedPipes.empty());
    }
    InstanceBlockFree(block);
}

}  // namespace
