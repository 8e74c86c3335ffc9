// Transactions between two connections of one reader, and waiting calls that another thread ends.
#include "pcsc_fixture.h"

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Calls that should block run in threads of their own, while the main thread uses CallsWaiting to
// see that they are blocked before it ends the wait by a transaction end, disconnect, release or
// cancel. Results go into plain variables that are read only after the join. They start as
// SCARD_F_UNKNOWN_ERROR, a value no check accepts. A wait that is not ended as expected would
// leave the test hanging in join.
class Transactions : public PcscTest {};

TEST_F(Transactions, ASecondBeginWaitsUntilTheFirstTransactionEnds) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const Bytes echo = EchoCommand({0x5A});
    const Bytes answer = WithStatus({0x5A}, 0x90, 0x00);
    // The holder ends its transaction either way; the waiting begin then goes on.
    const std::vector<std::pair<const char*, std::function<PCSC_LONG(SCARDHANDLE)>>> endings = {
        {"end", [](SCARDHANDLE card) { return SCardEndTransaction(card, SCARD_LEAVE_CARD); }},
        {"disconnect", [](SCARDHANDLE card) { return SCardDisconnect(card, SCARD_LEAVE_CARD); }},
    };
    for (const auto& ending : endings) {
        const SCARDHANDLE holder = Connect(context);
        const SCARDHANDLE waiter = Connect(context);
        ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
        // Begins on one handle do not add up: in the "end" case two begins are followed by a
        // single SCardEndTransaction, and the waiter still gets its turn.
        EXPECT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS) << "the holder may begin again";

        // Atomic because the main thread reads it while the second thread may still be running;
        // beginResult needs no such care, being read after the join.
        std::atomic<bool> began{false};
        PCSC_LONG beginResult = SCARD_F_UNKNOWN_ERROR;
        std::thread second([&] {
            beginResult = SCardBeginTransaction(waiter);
            began = true;
        });
        EXPECT_TRUE(CallsWaiting(1)) << ending.first;
        // A transmit does not queue behind the transaction as a begin does; it is refused at once,
        // even on a handle whose own begin is waiting.
        EXPECT_EQ(TransmitApdu(waiter, kPcscProtocolT1, echo).result, SCARD_E_SHARING_VIOLATION) << ending.first;
        EXPECT_EQ(TransmitApdu(holder, kPcscProtocolT1, echo).response, answer) << ending.first;
        EXPECT_FALSE(began) << ending.first << ": the second begin waits";

        EXPECT_EQ(ending.second(holder), SCARD_S_SUCCESS) << ending.first;
        second.join();
        EXPECT_EQ(beginResult, SCARD_S_SUCCESS) << ending.first;
        EXPECT_EQ(TransmitApdu(waiter, kPcscProtocolT1, echo).response, answer) << ending.first;
        EXPECT_EQ(SCardEndTransaction(waiter, SCARD_LEAVE_CARD), SCARD_S_SUCCESS) << ending.first;
        EXPECT_EQ(SCardEndTransaction(waiter, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED) << ending.first;
        // Needed after the "end" case, where the holder is still connected. After "disconnect" the
        // handle is already gone, so the result is not looked at.
        SCardDisconnect(holder, SCARD_LEAVE_CARD);
        SCardDisconnect(waiter, SCARD_LEAVE_CARD);
    }
}

TEST_F(Transactions, ReleasingAContextEndsItsWaitingCalls) {
    PlugReader(std::make_shared<SimIsoCard>());
    // Two contexts, so that releasing one takes the waiter's connection but leaves the holder's
    // transaction open, as the successful end at the bottom shows.
    const SCARDCONTEXT holding = Establish();
    const SCARDCONTEXT waiting = Establish();
    const SCARDHANDLE holder = Connect(holding);
    const SCARDHANDLE waiter = Connect(waiting);
    ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS);
    // Given as the known state, this leaves the endless wait nothing to report, so it really
    // blocks.
    const PCSC_DWORD present = WaitForReader(waiting, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState;

    PCSC_LONG beginResult = SCARD_F_UNKNOWN_ERROR;
    ReaderReport waitReport = {SCARD_F_UNKNOWN_ERROR, 0, {}};
    std::thread begin([&] { beginResult = SCardBeginTransaction(waiter); });
    std::thread wait([&] { waitReport = WaitForReader(waiting, kQ30uName, present, INFINITE); });
    // Both calls must be blocked before the release; one that started later would meet a released
    // context and show nothing about ending a wait.
    EXPECT_TRUE(CallsWaiting(2));
    Release(waiting);
    begin.join();
    wait.join();
    EXPECT_EQ(beginResult, SCARD_E_INVALID_HANDLE) << "its connection went with the context";
    EXPECT_EQ(waitReport.result, SCARD_E_CANCELLED);
    EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(Transactions, CancelEndsTheWaitsOfItsContextOnly) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT cancelled = Establish();
    const SCARDCONTEXT other = Establish();
    // Both contexts watch the same reader, so a state read through one serves as the known state
    // for both.
    const PCSC_DWORD present = WaitForReader(other, kQ30uName, SCARD_STATE_UNAWARE, 0).eventState;

    ReaderReport cancelledReport = {SCARD_F_UNKNOWN_ERROR, 0, {}};
    ReaderReport otherReport = {SCARD_F_UNKNOWN_ERROR, 0, {}};
    std::thread first([&] { cancelledReport = WaitForReader(cancelled, kQ30uName, present, INFINITE); });
    std::thread second([&] { otherReport = WaitForReader(other, kQ30uName, present, INFINITE); });
    EXPECT_TRUE(CallsWaiting(2));
    EXPECT_EQ(SCardCancel(cancelled), SCARD_S_SUCCESS);
    first.join();
    EXPECT_EQ(cancelledReport.result, SCARD_E_CANCELLED);
    // The count drops from 2 to 1, so the cancel reached one wait and left the other blocked.
    EXPECT_TRUE(CallsWaiting(1)) << "the other context still waits";
    EXPECT_EQ(SCardCancel(other), SCARD_S_SUCCESS);
    second.join();
    EXPECT_EQ(otherReport.result, SCARD_E_CANCELLED);
    EXPECT_EQ(WaitForReader(cancelled, kQ30uName, present, 0).result, SCARD_E_TIMEOUT)
        << "a cancel ends only the waits in progress";
}

}  // namespace
