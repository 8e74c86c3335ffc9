// A reader unplugged while a transmit and a status-change wait are in flight: both end, the wait
// reports that the reader is gone, and the connection answers that the reader is unavailable.
#include "pcsc_fixture.h"

#include <thread>

#include "usb_bus.h"

namespace {

// Slow enough that the transmit's bulk-in time-out (10 s on the platform clock) stays far beyond
// the steps of the test, which end it with the unplug.
constexpr DWORD kSlowClock = 5;

class ReaderUnplug : public PcscTest {};

bool XfrBlockSent(const SimCcidReader& reader) {
    for (const SimCcidMessage& message : reader.Messages()) {
        if (message.pipe == SimPipe::bulkOut && !message.bytes.empty() && message.bytes[0] == 0x6F) {
            return true;
        }
    }
    return false;
}

TEST_F(ReaderUnplug, ATransmitAndAWaitInFlightEndWithTheReader) {
    platform_test::SetClockCompression(kSlowClock);
    SimCcidReader& reader = PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE card = Connect(context);
    const PCSC_DWORD present = WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState;

    reader.ClearRecords();
    SimTransferFault hang;
    hang.kind = SimTransferFaultKind::neverComplete;
    reader.FaultNextTransfer(SimPipe::bulkIn, hang);
    TransmitResult transmitted = {SCARD_F_UNKNOWN_ERROR, {}};
    ReaderReport waited = {SCARD_F_UNKNOWN_ERROR, 0, {}};
    std::thread transmitter([&] { transmitted = TransmitApdu(card, kPcscProtocolT1, EchoCommand({0x01})); });
    EXPECT_TRUE(Eventually([&] { return XfrBlockSent(reader); }));
    std::thread waiter([&] { waited = WaitForReader(context, kQ30uName, present, INFINITE); });
    EXPECT_TRUE(CallsWaiting(1));
    Unplug(reader);
    transmitter.join();
    waiter.join();

    EXPECT_TRUE(transmitted.result == SCARD_E_READER_UNAVAILABLE || transmitted.result == SCARD_E_NOT_TRANSACTED)
        << std::hex << transmitted.result;
    EXPECT_EQ(waited.result, SCARD_S_SUCCESS);
    EXPECT_EQ(waited.eventState, static_cast<PCSC_DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));

    PCSC_DWORD state = 0;
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(TransmitApdu(card, kPcscProtocolT1, EchoCommand({0x01})).result, SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(SCardBeginTransaction(card), SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS) << "the handle is still freed";
    PCSC_DWORD length = 0;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(WaitForReader(context, kQ30uName, waited.eventState, 0).result, SCARD_E_TIMEOUT);
}

}  // namespace
