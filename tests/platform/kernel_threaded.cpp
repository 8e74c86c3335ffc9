// Kernel services across threads: the recursive lock, hand-over of events between threads,
// thread life and exit codes, the thread-local last error, and blocked queue reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform_test.h"

namespace {

// Runs the same platform layer from several threads at once, to show that locks, signals, thread
// ends and queue reads hold up under real interleaving. Test bodies are lambdas that Start hands
// to a platform thread and Join collects, with the exit code carrying a thread's findings back to
// the test. The clock starts compressed by this factor, the settled-time tests switch it to real
// time, and a test must close the handles it opened. Many waits are INFINITE, so a lost wake-up
// shows as a hang.
constexpr DWORD kCompression = 1000;

class KernelThreadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform_test::SetClockCompression(kCompression);
        platform_test::ClearRequestedDurations();
        handlesAtStart = platform_test::LiveHandles();
    }
    void TearDown() override { EXPECT_EQ(platform_test::LiveHandles(), handlesAtStart); }
    long handlesAtStart = 0;
};

using Body = std::function<DWORD()>;

// CreateThread takes a plain function and one pointer, so the address of the Body travels as that
// pointer and is called here. What the lambda returns becomes the thread's exit code.
DWORD RunBody(LPVOID body) {
    return (*static_cast<Body*>(body))();
}

// Starts a platform thread running `body`, which must outlive the thread.
HANDLE Start(Body& body, DWORD flags = 0, DWORD* threadId = nullptr) {
    HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, flags, threadId);
    EXPECT_NE(thread, nullptr);
    return thread;
}

// Waits for the end, reads the exit code and only then closes the handle, since a closed handle no
// longer gives an exit code. The handle is used up: the caller must not close it again.
DWORD Join(HANDLE thread) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    CloseHandle(thread);
    return exitCode;
}

// ---- Locks and counters -------------------------------------------------------------------------

TEST_F(KernelThreadedTest, RecursiveLockExcludesOtherThreadsUntilTheLastLeave) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    int counter = 0;  // deliberately plain: only the lock protects it
    Body body = [&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            EnterCriticalSection(&section);
            // The owner enters a second time; a lock that was not recursive would block the thread
            // on itself here.
            EnterCriticalSection(&section);
            // Brings the hold from two entries down to one, so other threads must still be kept
            // out.
            LeaveCriticalSection(&section);
            ++counter;  // still held once
            LeaveCriticalSection(&section);
        }
        return 0;
    };
    std::vector<HANDLE> threads;
    // All threads call the same Body object. Its captures are references, and the loop index is
    // local to each call.
    for (int t = 0; t < kThreads; ++t) threads.push_back(Start(body));
    for (HANDLE thread : threads) Join(thread);
    // 4 threads times 5000 rounds gives 20000; a smaller number means that two threads were inside
    // the section together.
    EXPECT_EQ(counter, kThreads * kRounds);
    DeleteCriticalSection(&section);
}

TEST_F(KernelThreadedTest, InterlockedCountersLoseNoUpdate) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 10000;
    volatile LONG counter = 0;
    Body body = [&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            // Two increments and one decrement add 1 per round, so 4 threads of 10000 rounds end
            // at 40000.
            InterlockedIncrement(&counter);
            InterlockedIncrement(&counter);
            InterlockedDecrement(&counter);
        }
        return 0;
    };
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) threads.push_back(Start(body));
    for (HANDLE thread : threads) Join(thread);
    // The exchange returns the old value while storing 7, so one call both checks the total and
    // sets up the next check.
    EXPECT_EQ(InterlockedExchange(&counter, 7), kThreads * kRounds);
    EXPECT_EQ(counter, 7);
}

// ---- Events between threads ---------------------------------------------------------------------

TEST_F(KernelThreadedTest, EachSetOfAnAutoResetEventWakesOneWaiter) {
    constexpr int kWaiters = 3;
    HANDLE go = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    Body waiter = [&]() -> DWORD {
        if (WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0) return 1;
        // Counted before done is set, so the main thread sees this increment once its wait on done
        // returns.
        ++woken;
        SetEvent(done);
        return 0;
    };
    std::vector<HANDLE> threads;
    for (int t = 0; t < kWaiters; ++t) threads.push_back(Start(waiter));
    // The next set waits for the answer to the last one. Sets made back to back could merge into
    // one, because an auto-reset event does not count them, and a waiter would then never wake.
    for (int set = 1; set <= kWaiters; ++set) {
        SetEvent(go);
        ASSERT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
        // A count above the number of sets would mean that one set released more than one waiter.
        EXPECT_EQ(woken.load(), set);
    }
    for (HANDLE thread : threads) EXPECT_EQ(Join(thread), 0u);
    EXPECT_EQ(WaitForSingleObject(go, 0), WAIT_TIMEOUT) << "a set was left over";
    CloseHandle(go);
    CloseHandle(done);
}

TEST_F(KernelThreadedTest, WaiterOnTwoEventsConsumesOnlyTheOneItReturns) {
    // Repeated because the timing varies: the waiter may already be blocked when the sets arrive,
    // or may start only after both.
    for (int round = 0; round < 50; ++round) {
        HANDLE events[2] = {CreateEvent(nullptr, FALSE, FALSE, nullptr), CreateEvent(nullptr, FALSE, FALSE, nullptr)};
        Body waiter = [&]() -> DWORD { return WaitForMultipleObjects(2, events, FALSE, INFINITE); };
        HANDLE thread = Start(waiter);
        // Index 0 is set first, so the result is the same either way: a blocked waiter is woken by
        // it, and a late one finds both set and takes the lowest index.
        SetEvent(events[0]);
        SetEvent(events[1]);
        EXPECT_EQ(Join(thread), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);
        CloseHandle(events[0]);
        CloseHandle(events[1]);
    }
}

TEST_F(KernelThreadedTest, ManualResetEventWakesEveryWaiter) {
    constexpr int kWaiters = 3;
    HANDLE open = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The result of the wait is the exit code, so Join shows how each waiter was released.
    Body waiter = [&]() -> DWORD { return WaitForSingleObject(open, INFINITE); };
    std::vector<HANDLE> threads;
    for (int t = 0; t < kWaiters; ++t) threads.push_back(Start(waiter));
    // One set serves all three, even a waiter that reaches its wait late, because the event stays
    // signalled.
    SetEvent(open);
    for (HANDLE thread : threads) EXPECT_EQ(Join(thread), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(open, 0), WAIT_OBJECT_0);
    CloseHandle(open);
}

TEST_F(KernelThreadedTest, PingPongLosesNoWakeUp) {
    constexpr int kRounds = 20000;
    HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    Body partner = [&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) return 1;
            SetEvent(pong);
        }
        return 0;
    };
    HANDLE thread = Start(partner);
    for (int i = 0; i < kRounds; ++i) {
        // The two sides strictly alternate: ping is not set again until pong has answered, so
        // neither event ever has to hold two signals. A single lost wake-up in the 20000 rounds
        // would leave both threads waiting.
        SetEvent(ping);
        ASSERT_EQ(WaitForSingleObject(pong, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(Join(thread), 0u);
    CloseHandle(ping);
    CloseHandle(pong);
}

// ---- Threads ------------------------------------------------------------------------------------

TEST_F(KernelThreadedTest, SuspendedThreadRunsOnlyOnceResumed) {
    constexpr DWORD kExitCode = 0x1234;
    std::atomic<bool> ran{false};
    std::atomic<DWORD> idInside{0};
    Body body = [&]() -> DWORD {
        ran = true;
        idInside = GetCurrentThreadId();
        return kExitCode;
    };
    DWORD threadId = 0;
    HANDLE thread = Start(body, CREATE_SUSPENDED, &threadId);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &exitCode));
    // A thread that has not begun yet reports STILL_ACTIVE, just as a running one does.
    EXPECT_EQ(exitCode, STILL_ACTIVE);
    DWORD start = GetTickCount();
    // The thread handle must stay unsignalled for the whole limit, which gives a wrongly started
    // thread time to show itself.
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, 1000u);
    EXPECT_FALSE(ran.load());

    // ResumeThread returns the suspend count from before the call: 1 for the thread created
    // suspended, then 0 once it has been released.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(idInside.load(), threadId);
    EXPECT_NE(threadId, GetCurrentThreadId());
    EXPECT_EQ(Join(thread), kExitCode);
    // Only the limited wait is recorded; the INFINITE waits and the zero-limit polls leave no
    // entry.
    EXPECT_EQ(platform_test::RequestedDurations(), std::vector<DWORD>{1000});
}

// A suspended thread gets its host thread at the resume; closing its handle at once must not
// keep it from running.
TEST_F(KernelThreadedTest, ResumedThreadRunsWhenItsHandleIsClosedAtOnce) {
    HANDLE done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    Body body = [&]() -> DWORD {
        SetEvent(done);
        return 0;
    };
    HANDLE thread = Start(body, CREATE_SUSPENDED);
    EXPECT_EQ(ResumeThread(thread), 1u);
    ASSERT_TRUE(CloseHandle(thread));
    // The handle is gone, so the event is the only sign left that the body ran.
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    CloseHandle(done);
}

TEST_F(KernelThreadedTest, ClosingTheHandleDoesNotStopTheThread) {
    HANDLE go = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    Body body = [&]() -> DWORD {
        // Holds the thread here until the test has closed its handle, so the close surely happens
        // while the thread is alive.
        WaitForSingleObject(go, INFINITE);
        SetEvent(done);
        return 0;
    };
    HANDLE thread = Start(body);
    ASSERT_TRUE(CloseHandle(thread));
    DWORD exitCode = 0;
    // The thread is still running, but its closed handle no longer gives access to it.
    EXPECT_FALSE(GetExitCodeThread(thread, &exitCode));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    CloseHandle(go);
    CloseHandle(done);
}

TEST_F(KernelThreadedTest, WaitOnEventAndThreadNamesTheThreadWhenItEnds) {
    // Never set, so only the end of the thread at index 1 can finish the wait below.
    HANDLE never = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    Body body = []() -> DWORD { return 0; };
    HANDLE objects[2] = {never, Start(body)};
    EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    // The wait has already seen the thread end, so only the handle is left to release.
    CloseHandle(objects[1]);
    CloseHandle(never);
}

TEST_F(KernelThreadedTest, BadThreadCallsAreRefused) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    DWORD exitCode = 0;
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Failure is all bits set because 0 is a valid answer, the previous count of a thread that was
    // not suspended.
    EXPECT_EQ(ResumeThread(event), 0xFFFFFFFFu);
    EXPECT_EQ(ResumeThread(nullptr), 0xFFFFFFFFu);
    EXPECT_FALSE(GetExitCodeThread(event, &exitCode));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    Body body = []() -> DWORD { return 0; };
    HANDLE thread = Start(body, CREATE_SUSPENDED);
    EXPECT_FALSE(GetExitCodeThread(thread, nullptr));
    // Without this resume the suspended thread would never end, and Join would wait forever.
    ResumeThread(thread);
    Join(thread);
    CloseHandle(event);
}

TEST_F(KernelThreadedTest, LastErrorBelongsToTheThread) {
    // Set before the thread starts, so a last error that was shared or inherited would be visible
    // inside it.
    SetLastError(ERROR_BAD_DEVICE);
    Body body = []() -> DWORD {
        DWORD atStart = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
        // One exit code covers two checks: the thread must start with ERROR_SUCCESS and must read
        // back its own value. A wrong start returns 0, which the test does not accept.
        return atStart == ERROR_SUCCESS ? GetLastError() : 0;
    };
    EXPECT_EQ(Join(Start(body)), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE));
}

TEST_F(KernelThreadedTest, ThreadsOneAfterAnotherEachStartClean) {
    // A thread that has ended leaves its host thread to the next: what it left behind (its last
    // error, its id) must not show in the threads that follow it.
    std::vector<DWORD> ids = {GetCurrentThreadId()};
    for (int i = 0; i < 4; ++i) {
        DWORD reportedId = 0;
        DWORD createdId = 0;
        Body body = [&reportedId]() -> DWORD {
            const DWORD atStart = GetLastError();
            reportedId = GetCurrentThreadId();
            SetLastError(ERROR_ACCESS_DENIED);
            return atStart;
        };
        // The exit code is the last error found at the start, so each round checks for what the
        // round before left behind. Join returns only after the thread has ended, so the Body and
        // the two ids of this round outlive their use.
        EXPECT_EQ(Join(Start(body, 0, &createdId)), static_cast<DWORD>(ERROR_SUCCESS)) << "thread " << i;
        EXPECT_EQ(reportedId, createdId);
        // The list starts with the main thread's id and grows each round, so an id is compared
        // with all those seen before it.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), reportedId), 0) << "thread " << i << " reuses an id";
        ids.push_back(reportedId);
    }
}

// ---- Message queues -----------------------------------------------------------------------------

TEST_F(KernelThreadedTest, BlockedQueueReadTakesTheResumeNotice) {
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, 4, 16, TRUE};
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    HANDLE notifications = RequestPowerNotifications(queue, POWER_NOTIFY_ALL);
    Body reader = [&]() -> DWORD {
        DWORD message = 0, bytesRead = 0, flags = 0;
        // A failed read returns 0, so it cannot pass for the resume notice.
        if (!ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, INFINITE, &flags)) return 0;
        return message;
    };
    HANDLE thread = Start(reader);
    // The notice may come before or after the reader blocks; the queue keeps it, so both orders
    // give the same result.
    platform_test::PostResume();
    EXPECT_EQ(Join(thread), PBT_RESUME);
    StopPowerNotifications(notifications);
    CloseMsgQueue(queue);
}

TEST_F(KernelThreadedTest, ClosingTheQueueEndsABlockedRead) {
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, 4, 16, TRUE};
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    HANDLE reading = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    Body reader = [&]() -> DWORD {
        DWORD message = 0, bytesRead = 0, flags = 0;
        // Signalled just before the read, as a thread cannot report from inside a blocked call.
        // The close may therefore come slightly before the read or during it, and both must end in
        // ERROR_INVALID_HANDLE.
        SetEvent(reading);
        if (ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, INFINITE, &flags)) return 0;
        // The last error is kept per thread, so it has to be read here and carried out as the exit
        // code.
        return GetLastError();
    };
    HANDLE thread = Start(reader);
    WaitForSingleObject(reading, INFINITE);
    CloseMsgQueue(queue);
    EXPECT_EQ(Join(thread), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(reading);
}

// ---- Settled time ----------------------------------------------------------------------------------

HANDLE settleSets = nullptr;
// Nothing here resets this count, so the values checked below are totals since the program
// started.
std::atomic<int> settles{0};

// The settle routine given to the platform. With settleSets null it only counts its runs;
// otherwise it also signals that event, standing in for work that finishes while a thread waits.
void SetOneEvent() {
    ++settles;
    if (settleSets != nullptr) SetEvent(settleSets);
}

// A thread on settled time neither sleeps nor waits out a time limit, whatever the clock: a timed
// wait lets the settle routine run first and takes what it set; another thread keeps the clock.
TEST_F(KernelThreadedTest, SettledTimeWaitsOnlyForTheSettleRoutine) {
    // Real time, so a limit of 600000 ms that was actually waited out would take ten minutes.
    platform_test::SetClockCompression(1);
    HANDLE neverSet = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE setBySettle = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    platform_test::SetSettledTimeOnThisThread(SetOneEvent);

    Sleep(600000);
    EXPECT_EQ(WaitForSingleObject(neverSet, 600000), static_cast<DWORD>(WAIT_TIMEOUT));
    // The Sleep and the wait together ran the routine once: the timed wait settles, the Sleep does
    // not.
    EXPECT_EQ(settles.load(), 1);
    settleSets = setBySettle;
    // The event is unset when the wait begins and is signalled by the routine, so the wait has to
    // look at it again after settling.
    EXPECT_EQ(WaitForSingleObject(setBySettle, 600000), WAIT_OBJECT_0);
    settleSets = nullptr;
    EXPECT_EQ(settles.load(), 2);
    // The three requests add up to 1800 seconds, so staying under 60 shows that none was waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Settled time skips the waiting but not the record: all three limits are listed as requested.
    EXPECT_EQ(platform_test::RequestedDurations(), (std::vector<DWORD>{600000, 600000, 600000}));

    // The settle routine was installed for the main thread alone, so this thread must spend its 50
    // ms on the real clock.
    Body otherThread = [&] { return WaitForSingleObject(neverSet, 50); };
    const auto otherStart = std::chrono::steady_clock::now();
    EXPECT_EQ(Join(Start(otherThread)), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - otherStart, std::chrono::milliseconds(50));
    EXPECT_EQ(settles.load(), 2) << "another thread ran the settle routine";

    // The setting stays with the thread, and later tests run on this same one, so it is removed
    // before the test ends.
    platform_test::SetSettledTimeOnThisThread(nullptr);
    CloseHandle(neverSet);
    CloseHandle(setBySettle);
}

// The end of a thread is not something a settle brings on: a thread on settled time that waits
// for one keeps the clock, so a driver that waits for its own thread before it frees what the
// thread uses still finds it ended.
TEST_F(KernelThreadedTest, SettledTimeStillWaitsForAThreadToEnd) {
    platform_test::SetClockCompression(1);
    std::atomic<bool> ended{false};
    Body slow = [&] {
        // Sleeps on the host's own clock, so the thread is still running when the test starts to
        // wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ended = true;
        return DWORD{0};
    };
    HANDLE thread = Start(slow);
    platform_test::SetSettledTimeOnThisThread(SetOneEvent);
    // Were this treated like a wait on an event, it would settle and time out at once. Instead it
    // has up to 5000 real ms for a thread that needs about 30.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    platform_test::SetSettledTimeOnThisThread(nullptr);
    // Set by the thread after its sleep, so true here confirms that the wait lasted until the work
    // was done.
    EXPECT_TRUE(ended);
    CloseHandle(thread);
}

}  // namespace
