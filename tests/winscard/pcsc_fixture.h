// The fixture of the PC/SC tests: the q30u driver installed through the platform's USB host
// driver, simulated q30u readers with ISO 7816 cards, and application contexts. At the end of
// every test it releases what the test left and checks that everything is back: no context, no
// reader device or monitor thread, no kernel handle or heap block the test did not find.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso_card.h"
#include "ccid_reader.h"
#include "eventually.h"
#include "platform/winscard/manager/manager_inspection.h"
#include "platform/winscard/manager/pcsc_beside_platform.h"
#include "platform_test.h"

using namespace ceplatform;

// Every sleep and timed wait of the platform runs this much faster in these tests.
constexpr DWORD kClockCompression = 50;
// The PC/SC name of a q30u reader: the product name and the one-slot suffix of four blanks.
extern const char kQ30uName[];
// The watch's wait of cardprobe.
constexpr PCSC_DWORD kWatchTimeoutMs = 10000;

using Bytes = std::vector<BYTE>;

// ECHO of the simulated card's application: it answers `data` followed by 90 00.
Bytes EchoCommand(const Bytes& data);
Bytes WithStatus(Bytes data, BYTE sw1, BYTE sw2);
// A 32-bit value as the driver and the attribute calls carry it: four bytes, little-endian.
Bytes DwordBytes(DWORD value);

struct TransmitResult {
    PCSC_LONG result;
    Bytes response;
};
TransmitResult TransmitApdu(SCARDHANDLE card, PCSC_DWORD protocol, const Bytes& command);

// The state and ATR SCardGetStatusChange reports for `current`, waiting at most `timeout`.
struct ReaderReport {
    PCSC_LONG result;
    PCSC_DWORD eventState;
    Bytes atr;
};
ReaderReport WaitForReader(SCARDCONTEXT context, const char* name, PCSC_DWORD current, PCSC_DWORD timeout);

// The event counter of a reader state (its upper 16 bits).
PCSC_DWORD EventCount(PCSC_DWORD state);

// True once `count` PC/SC calls wait for a change (a status change, a transaction).
bool CallsWaiting(long count);

class PcscTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A q30u reader (TPDU level, T=0 and T=1) holding `card`, plugged, its attach done.
    SimCcidReader& PlugReader(std::shared_ptr<SimCard> card);
    void Unplug(SimCcidReader& reader);
    // A context the fixture releases at the end if the test did not.
    SCARDCONTEXT Establish();
    void Release(SCARDCONTEXT context);
    SCARDHANDLE Connect(SCARDCONTEXT context, PCSC_DWORD* protocol = nullptr);

private:
    std::vector<std::unique_ptr<SimCcidReader>> readers_;
    std::vector<SCARDCONTEXT> contexts_;
    long allocationsAtStart_ = 0;
    long handlesAtStart_ = 0;
};
