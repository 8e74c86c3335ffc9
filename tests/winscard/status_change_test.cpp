// SCardGetStatusChange over the q30u driver: the first wait reports the reader at once, later ones
// wait for a change on the platform clock, and the card's comings and goings are counted.
#include "pcsc_fixture.h"

#include <algorithm>

namespace {

// Each wait is handed a state already known, mostly the event state of the report before it. It
// returns at once if the reader differs from that state and otherwise runs to its time-out. Cards
// are moved before the wait that has to report them, so one thread is enough. The upper 16 bits of
// the event state carry the count of removals and insertions, which is why the reports must be
// passed on in order.
class StatusChange : public PcscTest {};

// Looks for an exact match among the durations recorded since the last clear, so clear them before
// the call under test.
bool Asked(DWORD milliseconds) {
    const std::vector<DWORD> durations = platform_test::RequestedDurations();
    return std::find(durations.begin(), durations.end(), milliseconds) != durations.end();
}

TEST_F(StatusChange, AWaitWithoutAChangeTimesOutOnThePlatformClock) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const ReaderReport first = WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, kWatchTimeoutMs);
    ASSERT_EQ(first.result, SCARD_S_SUCCESS);
    EXPECT_EQ(first.eventState, static_cast<PCSC_DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(first.atr, SimT1CardAtr()) << "the card was powered when the reader was first seen";

    // The first wait was given the same time-out; without this its record, if it left one, could
    // satisfy the check below.
    platform_test::ClearRequestedDurations();
    const ReaderReport second = WaitForReader(context, kQ30uName, first.eventState, kWatchTimeoutMs);
    EXPECT_EQ(second.result, SCARD_E_TIMEOUT);
    EXPECT_EQ(second.eventState, static_cast<PCSC_DWORD>(SCARD_STATE_PRESENT)) << "no change";
    EXPECT_TRUE(Asked(kWatchTimeoutMs));

    const ReaderReport poll = WaitForReader(context, kQ30uName, SCARD_STATE_PRESENT, 0);
    EXPECT_EQ(poll.result, SCARD_E_TIMEOUT) << "a time-out of 0 only looks";
}

TEST_F(StatusChange, RemovalsAndInsertionsAreCountedAndANewCardIsPowered) {
    SimCcidReader& reader = PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE before = Connect(context);
    const ReaderReport first = WaitForReader(context, kQ30uName, SCARD_STATE_UNAWARE, 0);
    EXPECT_EQ(EventCount(first.eventState), 0u);

    reader.RemoveCard(0);
    const ReaderReport removed = WaitForReader(context, kQ30uName, first.eventState, kWatchTimeoutMs);
    ASSERT_EQ(removed.result, SCARD_S_SUCCESS);
    // The count goes from 0 to 1 with the removal and to 2 with the insertion below, so the upper
    // half reads 0x0001 here and 0x0002 there.
    EXPECT_EQ(removed.eventState, static_cast<PCSC_DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED | 1u << 16));
    EXPECT_TRUE(removed.atr.empty());
    EXPECT_EQ(TransmitApdu(before, kPcscProtocolT1, EchoCommand({0x22})).result, SCARD_W_REMOVED_CARD);

    // A card with another ATR and protocol, so the report and the final connect can be told from
    // ones still showing the first card.
    SimIsoCardConfig t0;
    t0.atr = SimT0CardAtr();
    reader.InsertCard(0, std::make_shared<SimIsoCard>(t0));
    const ReaderReport inserted = WaitForReader(context, kQ30uName, removed.eventState, kWatchTimeoutMs);
    ASSERT_EQ(inserted.result, SCARD_S_SUCCESS);
    EXPECT_EQ(inserted.eventState,
              static_cast<PCSC_DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED | 2u << 16))
        << "the old connection still counts until it is ended";
    EXPECT_EQ(inserted.atr, SimT0CardAtr());
    EXPECT_TRUE(reader.CardPowered(0));

    PCSC_DWORD state = 0;
    EXPECT_EQ(SCardStatus(before, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD)
        << "a new card is not the one the connection was made to";
    // Ending the connection succeeds although its card is gone.
    EXPECT_EQ(SCardDisconnect(before, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    PCSC_DWORD protocol = 0;
    Connect(context, &protocol);
    EXPECT_EQ(protocol, kPcscProtocolT0);
}

}  // namespace
