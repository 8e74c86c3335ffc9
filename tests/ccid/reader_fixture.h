// Tests of the CCID reader operations through ReaderRequest, over a simulated reader with a
// stand-in card, on a compressed clock. After every test the heap, the kernel handles, the pipes
// and the transfers are back where they started.
#pragma once

#include <gtest/gtest.h>

#include "platform_test.h"
#include "reader_rig.h"

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a reader with a stand-in card that answers with this ATR.
    void Start(const SimReaderConfig& config, const Bytes& atr);
    ReaderContext* Context() { return rig->Context(); }
    SimCcidReader& Reader() { return rig->Reader(); }
    // The durations asked of the clock, without the 10000 ms bulk-in waits.
    std::vector<DWORD> Pauses() const;

    std::shared_ptr<SimScriptedCard> card;
    std::unique_ptr<ReaderRig> rig;

private:
    long baseAllocations_ = 0;
    long baseHandles_ = 0;
    long basePipes_ = 0;
    long baseTransfers_ = 0;
};

// The 10000 ms bulk-in limit passes in 200 ms: long enough for any answer on a busy machine.
const DWORD kReaderTestClockCompression = 50;
const DWORD kBulkInWaitMs = 10000;
