// One slot of a simulated one-slot reader with a stand-in card, on a compressed clock. After every
// test the heap, the kernel handles, the pipes and the transfers are back where they started.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform_test.h"
#include "sim_reader_slot.h"
#include "transport.h"

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Powers the card up (warm, so only PC_to_RDR_IccPowerOn goes out), then forgets the records.
    void PowerUp();
    void ForgetRecords();
    // Between exchanges: no transfer left open, no exchange holding the device.
    void ExpectIdle();
    std::vector<DWORD> Durations() { return platform_test::RequestedDurations(); }

    std::shared_ptr<SimScriptedCard> card;
    std::unique_ptr<SimReaderSlots> rig;
    CcidSlot* slot = nullptr;

private:
    long baseAllocations_ = 0;
    long baseHandles_ = 0;
    long basePipes_ = 0;
    long baseTransfers_ = 0;
};

// Clock compression of the transport tests: the 10000 ms bulk-in limit passes in 200 ms, which
// leaves an answer that is on its way time to arrive even on a loaded machine.
const DWORD kTestClockCompression = 50;
