// The card wait on real threads: one thread waits in IS_PRESENT/IS_ABSENT, the test thread plays
// the card-tracking thread, the client's cancel and the power manager.
#include <gtest/gtest.h>
#include <platform_test.h>

#include <chrono>
#include <future>
#include <thread>

#include "recording_reader.h"

namespace {

// Only a watchdog: a wait that is never ended fails the test instead of hanging it.
const auto WATCHDOG = std::chrono::seconds(20);
const DWORD CLOCK_COMPRESSION = 1000;
// Expected in the recorded durations at full length, even though the tests run with a compressed
// clock.
const DWORD RESUME_PAUSE_MS = 10000;

struct WaitOutcome {
    NTSTATUS status;
    DWORD lastError;
};

// Runs one blocking request on a second thread. The usual order is StartWait, AwaitWaiting, an
// event from the test thread, then Finish.
class CardWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(reader.setUpStatus, STATUS_SUCCESS);
        platform_test::SetClockCompression(CLOCK_COMPRESSION);
        platform_test::ClearRequestedDurations();
        // Taken after the reader is set up, so its own handles are part of the baseline and any
        // surplus after a wait belongs to that wait.
        handles = platform_test::LiveHandles();
        // The card-tracking operation tells the test that the wait is about to begin.
        reader.OnCall(Operation::cardTracking, [this](ReaderContext*) {
            // A promise can be fulfilled only once, so a test that waits repeatedly must install a
            // new one before each StartWait.
            trackingCalled.set_value();
            return STATUS_PENDING;
        });
    }
    void TearDown() override {
        // Still joinable only if the test left before Finish. The waiter is woken and joined,
        // because destroying a joinable std::thread terminates the process.
        if (waiter.joinable()) {
            SetEvent(reader.context.sync->cancelWaitEvent);
            waiter.join();
        }
        // The compression is not part of the fixture, so it is put back for whatever runs next.
        platform_test::SetClockCompression(1);
    }

    // The state must be one the request has to wait on, such as SCARD_ABSENT for IS_PRESENT. It is
    // written before the thread exists and so needs no lock. An earlier waiter must already have
    // been joined, as assigning over a joinable thread terminates.
    void StartWait(DWORD ioControlCode, DWORD cardState) {
        reader.context.readerCaps.cardState = cardState;
        std::packaged_task<WaitOutcome()> task([this, ioControlCode] {
            const NTSTATUS status =
                ReaderRequest(&reader.context, ioControlCode, nullptr, 0, nullptr, 0, nullptr);
            // The last error is kept per thread, so it has to be read on the waiting thread and
            // carried back.
            return WaitOutcome{status, GetLastError()};
        });
        // The future must be taken before the task is moved into the thread.
        outcome = task.get_future();
        waiter = std::thread(std::move(task));
    }

    // Returns once the waiter sleeps on its events: it has given requestLock up, which happens
    // only after its resume watch is in place.
    void AwaitWaiting() {
        // get_future may be called once per promise, which limits this helper to one call per
        // wait.
        ASSERT_EQ(trackingCalled.get_future().wait_for(WATCHDOG), std::future_status::ready);
        CRITICAL_SECTION* lock = &reader.context.sync->requestLock;
        // Entering the lock succeeds only after the waiter releases it. Doing so on another thread
        // lets the watchdog time out instead of blocking the test.
        auto probe = std::async(std::launch::async, [lock] {
            EnterCriticalSection(lock);
            LeaveCriticalSection(lock);
        });
        if (probe.wait_for(WATCHDOG) != std::future_status::ready) {
            ADD_FAILURE() << "the waiting request kept requestLock";
            // Ends the wait so that the lock comes free; the future from std::async blocks in its
            // destructor until the probe has finished.
            SetEvent(reader.context.sync->cancelWaitEvent);
        }
    }

    // Polls with a zero timeout and leaves the outcome in place for Finish.
    bool WaitEnded() { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Takes the outcome, so it can be called once per StartWait. After the join, TearDown has
    // nothing left to end.
    WaitOutcome Finish() {
        EXPECT_EQ(outcome.wait_for(WATCHDOG), std::future_status::ready);
        waiter.join();
        return outcome.get();
    }

    RecordingReader reader;
    std::promise<void> trackingCalled;
    std::future<WaitOutcome> outcome;
    std::thread waiter;
    long handles = 0;
};

TEST_F(CardWaitTest, CardChangeCompletesEitherWait) {
    for (DWORD code : {IOCTL_SMARTCARD_IS_PRESENT, IOCTL_SMARTCARD_IS_ABSENT}) {
        trackingCalled = std::promise<void>();
        StartWait(code, code == IOCTL_SMARTCARD_IS_PRESENT ? SCARD_ABSENT : SCARD_SPECIFIC);
        AwaitWaiting();
        // Shows that the wait was really pending, so its completion below is due to the signal.
        EXPECT_FALSE(WaitEnded());
        // The wait does not look at the state again: a change completes it whatever the state.
        SignalCardChange(&reader.context);
        const WaitOutcome result = Finish();
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(platform_test::LiveHandles(), handles) << "queue and notifications closed";
    }
    // One tracking call for each of the two waits.
    EXPECT_EQ(reader.CallsOf(Operation::cardTracking), 2);
}

TEST_F(CardWaitTest, CancelEndsTheWait) {
    StartWait(IOCTL_SMARTCARD_IS_PRESENT, SCARD_ABSENT);
    AwaitWaiting();
    EXPECT_EQ(ReaderRequest(&reader.context, IOCTL_CANCEL_CARD_WAIT, nullptr, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    const WaitOutcome result = Finish();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.lastError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The cancelled path must release its handles just as the successful one does.
    EXPECT_EQ(platform_test::LiveHandles(), handles);
}

TEST_F(CardWaitTest, OtherRequestsRunWhileTheCardWaitSleeps) {
    StartWait(IOCTL_SMARTCARD_IS_ABSENT, SCARD_PRESENT);
    AwaitWaiting();
    // IS_ABSENT is still outstanding here; this request can finish only because the sleeping wait
    // does not hold requestLock.
    const Reply state = reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state.status, STATUS_SUCCESS);
    EXPECT_EQ(DwordAt(state.output), SCARD_PRESENT);
    // The card-tracking thread changes the state under the lock, then signals.
    EnterCriticalSection(&reader.context.sync->requestLock);
    reader.context.readerCaps.cardState = SCARD_ABSENT;
    LeaveCriticalSection(&reader.context.sync->requestLock);
    // The new state alone does not wake the waiter; it takes the signal.
    EXPECT_FALSE(WaitEnded());
    SignalCardChange(&reader.context);
    EXPECT_EQ(Finish().status, STATUS_SUCCESS);
}

TEST_F(CardWaitTest, ResumeDuringTheWaitCancelsAfterThePause) {
    StartWait(IOCTL_SMARTCARD_IS_PRESENT, SCARD_ABSENT);
    AwaitWaiting();
    platform_test::PostResume();
    // The card change would normally mean success, but a resume seen during the wait turns the
    // result into a cancellation.
    SignalCardChange(&reader.context);
    const WaitOutcome result = Finish();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.lastError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(platform_test::RequestedDurations(), std::vector<DWORD>{RESUME_PAUSE_MS});
    EXPECT_EQ(platform_test::LiveHandles(), handles);
    // The lock was given back exactly once: requests still run, from any thread.
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    // A critical section can be re-entered by its owner, so a lock left held by this thread would
    // go unnoticed here and block only a different thread.
    std::thread other(
        [this] { EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS); });
    other.join();
}

TEST_F(CardWaitTest, ResumeBeforeTheWaitIsNotSeen) {
    // The watch for a resume is set up within the wait, so this earlier one causes neither a
    // cancellation nor a pause.
    platform_test::PostResume();
    StartWait(IOCTL_SMARTCARD_IS_PRESENT, SCARD_ABSENT);
    AwaitWaiting();
    SignalCardChange(&reader.context);
    EXPECT_EQ(Finish().status, STATUS_SUCCESS);
    EXPECT_TRUE(platform_test::RequestedDurations().empty());
}

TEST_F(CardWaitTest, ChangeSignalledWithNoWaiterEndsTheNextWaitAtOnce) {
    SignalCardChange(&reader.context);
    StartWait(IOCTL_SMARTCARD_IS_PRESENT, SCARD_ABSENT);
    // No further signal is sent, so the wait can end only because the earlier one was kept.
    EXPECT_EQ(Finish().status, STATUS_SUCCESS);
    EXPECT_EQ(reader.CallsOf(Operation::cardTracking), 1);
}

TEST_F(CardWaitTest, ResetForgetsEarlierSignals) {
    SignalCardChange(&reader.context);
    // Leaves a cancel pending beside the card change. The reset must clear both, as either would
    // end the next wait at once.
    ASSERT_EQ(ReaderRequest(&reader.context, IOCTL_CANCEL_CARD_WAIT, nullptr, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(ReaderRequest(&reader.context, IOCTL_RESET_CARD_WAIT, nullptr, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    StartWait(IOCTL_SMARTCARD_IS_PRESENT, SCARD_ABSENT);
    AwaitWaiting();
    EXPECT_FALSE(WaitEnded());
    SignalCardChange(&reader.context);
    EXPECT_EQ(Finish().status, STATUS_SUCCESS);
}

}  // namespace
