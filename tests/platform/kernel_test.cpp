// Kernel services seen from one thread: events and waits, the compressed clock, the heap, and
// power-notification message queues.
#include <gtest/gtest.h>

#include <cstring>

#include "platform_test.h"

namespace {

// Drives the platform layer's Win32-style calls from one thread and checks results, last-error
// codes and side effects. The fixture puts the clock on this factor and notes the live handle and
// block counts before a test, then compares them afterwards, so a test has to close and free what
// it takes. With no second thread, a wait is given its signal in advance, polled with a zero
// timeout, or left to run out its limit. At a factor of 1000, a virtual wait of 10000 ms takes
// about 10 ms of real time.
constexpr DWORD kCompression = 1000;

// Every test runs on a compressed clock and must give back every handle and block it took.
class KernelTest : public ::testing::Test {
protected:
    // Recorded durations and planned failures are kept outside the fixture object, so whatever an
    // earlier test left behind is cleared before this one starts.
    void SetUp() override {
        platform_test::SetClockCompression(kCompression);
        platform_test::ClearRequestedDurations();
        platform_test::ClearAllocationFailures();
        handlesAtStart = platform_test::LiveHandles();
        blocksAtStart = platform_test::LiveAllocations();
    }
    // The failure plan is cleared first so that one a test did not use up cannot reach later code.
    // The counts are compared with their starting values, not with zero, so handles and blocks
    // that were live before the test do not matter.
    void TearDown() override {
        platform_test::ClearAllocationFailures();
        EXPECT_EQ(platform_test::LiveHandles(), handlesAtStart);
        EXPECT_EQ(platform_test::LiveAllocations(), blocksAtStart);
    }
    long handlesAtStart = 0;
    long blocksAtStart = 0;
};

// With the defaults the event is auto-reset and unsignalled. A failed creation is reported but
// does not stop the test, because an ASSERT cannot be used in a function that returns a value. The
// caller closes the event.
HANDLE NewEvent(BOOL manualReset = FALSE, BOOL initialState = FALSE) {
    HANDLE event = CreateEvent(nullptr, manualReset, initialState, nullptr);
    EXPECT_NE(event, nullptr);
    return event;
}

// ---- Events and waits ---------------------------------------------------------------------------

TEST_F(KernelTest, AutoResetEventSetWithoutWaiterServesExactlyOneWait) {
    HANDLE event = NewEvent();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));  // a second set before anyone waits is not counted
    // The event is already set, so INFINITE returns at once; a lost signal would show as a hang
    // here, not as a failed comparison.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(KernelTest, ManualResetEventStaysSetUntilReset) {
    HANDLE event = NewEvent(TRUE, TRUE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The second success is the point: a wait on a manual-reset event leaves the signal in place.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(KernelTest, ResetClearsAnAutoResetEvent) {
    // Created signalled, so the timeout below can only be the work of ResetEvent.
    HANDLE event = NewEvent(FALSE, TRUE);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(KernelTest, NamedEventIsRefused) {
    // Zeroed first, so the code read below must have been stored by the refused call.
    SetLastError(0);
    EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, TEXT("cardChange")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(KernelTest, TwoEventWaitNamesTheSignalledOneAndConsumesOnlyIt) {
    struct Case {
        bool setFirst, setSecond;
        DWORD expected;
    };
    const Case cases[] = {
        {true, false, WAIT_OBJECT_0},
        {false, true, WAIT_OBJECT_0 + 1},
        {true, true, WAIT_OBJECT_0},  // the lowest index wins
        {false, false, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        // Each row gets new events, so a signal left over from one row cannot satisfy the next.
        HANDLE events[2] = {NewEvent(), NewEvent()};
        if (c.setFirst) SetEvent(events[0]);
        if (c.setSecond) SetEvent(events[1]);
        // Only the row with neither event set runs out the 50 ms limit, which is about 0.05 ms of
        // real time at this compression.
        EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 50), c.expected) << c.setFirst << c.setSecond;
        // The event returned is consumed; the other keeps its signal for the next wait.
        EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
        // With both set, the wait above returned index 0 and left this event signalled, so the
        // poll succeeds. With only the second set, the wait already consumed it and the poll times
        // out.
        EXPECT_EQ(WaitForSingleObject(events[1], 0), c.setSecond && c.setFirst ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        CloseHandle(events[0]);
        CloseHandle(events[1]);
    }
}

TEST_F(KernelTest, BadWaitsFailWithTheReason) {
    HANDLE event = NewEvent();
    // Closed straight after creation, which gives a value that was once a real handle, unlike null
    // or INVALID_HANDLE_VALUE.
    HANDLE closed = NewEvent();
    CloseHandle(closed);
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, 4, 16, TRUE};
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    HANDLE tooMany[MAXIMUM_WAIT_OBJECTS + 1];
    // Every slot holds a usable event, so the count alone can be the reason for the refusal.
    for (HANDLE& h : tooMany) h = event;

    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* objects;
        BOOL waitAll;
        DWORD error;
    };
    const HANDLE nullHandle = nullptr;
    const HANDLE invalid = INVALID_HANDLE_VALUE;
    // The usable event comes first and is signalled by the time of the wait. A wait that took the
    // first signalled object before checking the rest would return index 0 and consume it, so all
    // handles have to be checked up front.
    const HANDLE withClosed[2] = {event, closed};
    const Case cases[] = {
        {"null handle", 1, &nullHandle, FALSE, ERROR_INVALID_HANDLE},
        {"invalid handle value", 1, &invalid, FALSE, ERROR_INVALID_HANDLE},
        {"closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
        {"message queue", 1, &queue, FALSE, ERROR_INVALID_HANDLE},
        {"count 0", 0, &event, FALSE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, tooMany, FALSE, ERROR_INVALID_PARAMETER},
        {"no array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"wait all", 1, &event, TRUE, ERROR_INVALID_PARAMETER},
    };
    // Signalled before the loop so that the check after it can tell whether a refused wait took
    // the signal.
    SetEvent(event);
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.objects, c.waitAll, INFINITE), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a failed wait consumed the event";
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_FALSE(ResetEvent(queue));
    EXPECT_FALSE(CloseHandle(closed));
    // The last error belongs to the most recent failure, so this checks the second CloseHandle,
    // not the two calls before it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseMsgQueue(queue);
    CloseHandle(event);
}

TEST_F(KernelTest, SetAfterATimedOutWaitIsKeptForTheNextWait) {
    HANDLE events[2] = {NewEvent(), NewEvent()};
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 20), WAIT_TIMEOUT);
    SetEvent(events[1]);
    // The timed-out wait must leave nothing behind that could swallow a later set. The zero limit
    // means the signal has to be stored already.
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    CloseHandle(events[0]);
    CloseHandle(events[1]);
}

// ---- Clock --------------------------------------------------------------------------------------

TEST_F(KernelTest, TimedWaitsLastTheirCompressedDurationAndAreRecorded) {
    HANDLE event = NewEvent();
    DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_TIMEOUT);
    // Unsigned subtraction gives the right elapsed time even if the tick count wraps between the
    // two readings.
    DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 10000u);  // virtual time: the wait was not cut short
    // An uncompressed wait would show 1000 times its length on the compressed tick count; the
    // wide margin leaves room for a loaded machine.
    EXPECT_LT(waited, 10000u * 100);
    Sleep(96);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);  // asked for, though it returns at once
    WaitForSingleObject(event, 0);                               // a poll is not recorded
    // Entries appear in call order and hold the requested time, not the time that passed: the
    // first wait, the Sleep, then the wait that returned at once.
    EXPECT_EQ(platform_test::RequestedDurations(), (std::vector<DWORD>{10000, 96, 1000}));
    platform_test::ClearRequestedDurations();
    EXPECT_TRUE(platform_test::RequestedDurations().empty());
    CloseHandle(event);
}

TEST_F(KernelTest, SleepAdvancesTheTickCountByAtLeastItsDuration) {
    DWORD start = GetTickCount();
    Sleep(2000);
    // Only a lower bound is checked, since a busy machine can make any sleep run longer.
    EXPECT_GE(GetTickCount() - start, 2000u);
}

TEST_F(KernelTest, CompressionZeroMeansRealTime) {
    platform_test::SetClockCompression(0);
    // A factor of 0 reads back as 1, so code that multiplies or divides by the compression never
    // meets a zero here.
    EXPECT_EQ(platform_test::ClockCompression(), 1u);
    platform_test::SetClockCompression(kCompression);
    EXPECT_EQ(platform_test::ClockCompression(), kCompression);
}

// ---- Heap ---------------------------------------------------------------------------------------

TEST_F(KernelTest, BlocksAreZeroFilledAndCounted) {
    const long before = platform_test::LiveAllocations();
    const SIZE_T size = 4096;
    // On Windows only LPTR asks for zeroed memory; here a plain LMEM_FIXED block has to come back
    // zeroed as well.
    for (UINT flags : {static_cast<UINT>(LPTR), static_cast<UINT>(LMEM_FIXED)}) {
        auto* block = static_cast<BYTE*>(LocalAlloc(flags, size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(platform_test::LiveAllocations(), before + 1);
        for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
        // Dirties the block before its release, so that if the second pass is given the same
        // memory, its zeros cannot be left over from the first.
        std::memset(block, 0xA5, size);
        // LocalFree returns null on success and the handle itself on failure.
        EXPECT_EQ(LocalFree(block), nullptr);
        EXPECT_EQ(platform_test::LiveAllocations(), before);
    }
    // A request for 0 bytes still yields a non-null block, which is released like any other.
    HLOCAL empty = LocalAlloc(LPTR, 0);
    EXPECT_NE(empty, nullptr);
    LocalFree(empty);
}

TEST_F(KernelTest, PlannedAllocationFailures) {
    std::vector<HLOCAL> blocks;
    // Keeps each successful block for the release at the end and reports success as a bool; a
    // failed call adds nothing to the list.
    auto allocate = [&] {
        HLOCAL block = LocalAlloc(LPTR, 16);
        if (block != nullptr) blocks.push_back(block);
        return block != nullptr;
    };
    // The next two calls fail and the third succeeds without the plan being cleared.
    platform_test::FailNextAllocations(2);
    EXPECT_FALSE(allocate());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(allocate());
    EXPECT_TRUE(allocate());

    // Here the number counts successes before a single failure: calls 1 and 2 pass, call 3 fails
    // and call 4 passes again.
    platform_test::FailAllocationAfter(2);
    EXPECT_TRUE(allocate());
    EXPECT_TRUE(allocate());
    EXPECT_FALSE(allocate());
    EXPECT_TRUE(allocate()) << "only one failure is planned";

    // By the same counting, 0 aims at the very next allocation, so the success below shows that
    // the plan was cancelled.
    platform_test::FailAllocationAfter(0);
    platform_test::ClearAllocationFailures();
    EXPECT_TRUE(allocate());
    for (HLOCAL block : blocks) EXPECT_EQ(LocalFree(block), nullptr);
}

TEST_F(KernelTest, FreeingSomethingNotLiveIsRefusedHarmlessly) {
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    int notFromTheHeap = 0;
    // The address of a local variable never came from LocalAlloc, so it must be handed back as a
    // failure.
    EXPECT_EQ(LocalFree(&notFromTheHeap), &notFromTheHeap);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HLOCAL block = LocalAlloc(LPTR, 8);
    EXPECT_EQ(LocalFree(block), nullptr);
    // No LocalAlloc call lies between the two releases, so the address cannot meanwhile belong to
    // a new live block.
    EXPECT_EQ(LocalFree(block), block) << "a second release must be refused";
    // The largest possible size: adding even a small header to it would wrap round to a tiny
    // request, so it has to be refused outright.
    EXPECT_EQ(LocalAlloc(LPTR, SIZE_T(-1)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

// ---- Message queues and power notifications ---------------------------------------------------

MSGQUEUEOPTIONS CardWaitQueueOptions() {
    // After the structure size and the flags come the limits: at most 4 messages of at most 16
    // bytes each, then read access.
    return MSGQUEUEOPTIONS{sizeof(MSGQUEUEOPTIONS), 0, 4, 16, TRUE};
}

TEST_F(KernelTest, ResumeNoticeFitsAFourByteRead) {
    MSGQUEUEOPTIONS options = CardWaitQueueOptions();
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    // Has the same options but no registration, and serves as the control: the resume must not
    // reach it.
    HANDLE unregistered = CreateMsgQueue(nullptr, &options);
    ASSERT_NE(queue, nullptr);
    HANDLE notifications = RequestPowerNotifications(queue, POWER_NOTIFY_ALL);
    ASSERT_NE(notifications, nullptr);

    platform_test::PostResume();
    // The flags start non-zero, so the 0 checked below must have been written by the read.
    DWORD message = 0, bytesRead = 0, flags = 0xFF;
    ASSERT_TRUE(ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, 0, &flags));
    EXPECT_EQ(message, PBT_RESUME);
    EXPECT_EQ(bytesRead, 4u);
    EXPECT_EQ(flags, 0u);
    // The first read removed the notice. An empty queue with a zero limit reports ERROR_TIMEOUT,
    // as an expired wait does.
    EXPECT_FALSE(ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(ReadMsgQueue(unregistered, &message, sizeof(message), &bytesRead, 0, &flags));

    ASSERT_TRUE(StopPowerNotifications(notifications));
    // Posted after the registration has ended, so the queue, although still open, must stay empty.
    platform_test::PostResume();
    EXPECT_FALSE(ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, 0, &flags));
    EXPECT_FALSE(StopPowerNotifications(notifications));
    EXPECT_TRUE(CloseMsgQueue(queue));
    EXPECT_TRUE(CloseMsgQueue(unregistered));
    EXPECT_FALSE(CloseMsgQueue(queue));
}

TEST_F(KernelTest, QueueLimitsDropNotices) {
    MSGQUEUEOPTIONS oneMessage{sizeof(MSGQUEUEOPTIONS), 0, 1, 16, TRUE};
    // At most 2 bytes per message, while a resume notice takes 4, so none can fit.
    MSGQUEUEOPTIONS tinyMessages{sizeof(MSGQUEUEOPTIONS), 0, 4, 2, TRUE};
    HANDLE full = CreateMsgQueue(nullptr, &oneMessage);
    HANDLE tiny = CreateMsgQueue(nullptr, &tinyMessages);
    HANDLE notices[] = {RequestPowerNotifications(full, PBT_RESUME), RequestPowerNotifications(tiny, PBT_RESUME)};
    // Two notices are posted for queues that can keep one and none respectively.
    platform_test::PostResume();
    platform_test::PostResume();

    DWORD message = 0, bytesRead = 0, flags = 0;
    EXPECT_TRUE(ReadMsgQueue(full, &message, sizeof(message), &bytesRead, 0, &flags));
    EXPECT_FALSE(ReadMsgQueue(full, &message, sizeof(message), &bytesRead, 0, &flags)) << "second notice kept";
    EXPECT_FALSE(ReadMsgQueue(tiny, &message, sizeof(message), &bytesRead, 0, &flags)) << "oversized notice kept";
    // A dropped notice leaves no trace for the reader: the queue simply looks empty.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    for (HANDLE n : notices) StopPowerNotifications(n);
    CloseMsgQueue(full);
    CloseMsgQueue(tiny);
}

TEST_F(KernelTest, ShortBufferDropsTheMessage) {
    MSGQUEUEOPTIONS options = CardWaitQueueOptions();
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    HANDLE notifications = RequestPowerNotifications(queue, PBT_RESUME);
    platform_test::PostResume();
    BYTE shortBuffer[2] = {};
    // The byte count starts at 7, so the 0 checked below shows that the failing read wrote to it.
    DWORD bytesRead = 7, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(queue, shortBuffer, sizeof(shortBuffer), &bytesRead, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(bytesRead, 0u);
    DWORD message = 0;
    // The retry has room for all 4 bytes, so its timeout shows that the short read removed the
    // message instead of leaving it queued.
    EXPECT_FALSE(ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    StopPowerNotifications(notifications);
    CloseMsgQueue(queue);
}

TEST_F(KernelTest, NotificationsWithoutResumeGetNoResumeNotice) {
    MSGQUEUEOPTIONS options = CardWaitQueueOptions();
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    // Registered for transitions only, so the mask has to filter out the resume posted next.
    HANDLE notifications = RequestPowerNotifications(queue, PBT_TRANSITION);
    platform_test::PostResume();
    DWORD message = 0, bytesRead = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, 0, &flags));
    StopPowerNotifications(notifications);
    CloseMsgQueue(queue);
}

TEST_F(KernelTest, TimedQueueReadRunsOnTheClock) {
    MSGQUEUEOPTIONS options = CardWaitQueueOptions();
    HANDLE queue = CreateMsgQueue(nullptr, &options);
    DWORD message = 0, bytesRead = 0, flags = 0;
    DWORD start = GetTickCount();
    // Nothing is registered with this queue, so the read must run to its limit of 3000 virtual ms;
    // that limit is recorded just as a wait's is.
    EXPECT_FALSE(ReadMsgQueue(queue, &message, sizeof(message), &bytesRead, 3000, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(GetTickCount() - start, 3000u);
    EXPECT_EQ(platform_test::RequestedDurations(), std::vector<DWORD>{3000});
    CloseMsgQueue(queue);
}

TEST_F(KernelTest, BadQueueCallsAreRefused) {
    MSGQUEUEOPTIONS good = CardWaitQueueOptions();
    // Each bad variant differs from the good options in one field, so that field alone causes the
    // refusal.
    MSGQUEUEOPTIONS shortSize = good;
    shortSize.dwSize = 4;
    MSGQUEUEOPTIONS noMessageSize = good;
    noMessageSize.cbMaxMessage = 0;
    EXPECT_EQ(CreateMsgQueue(nullptr, nullptr), nullptr);
    EXPECT_EQ(CreateMsgQueue(nullptr, &shortSize), nullptr);
    EXPECT_EQ(CreateMsgQueue(nullptr, &noMessageSize), nullptr);
    EXPECT_EQ(CreateMsgQueue(TEXT("power"), &good), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    HANDLE event = NewEvent();
    // An event is a live handle of the wrong kind, so the queue and notification calls must check
    // the type as well as the existence of a handle.
    EXPECT_EQ(RequestPowerNotifications(event, POWER_NOTIFY_ALL), nullptr);
    EXPECT_FALSE(CloseMsgQueue(event));
    EXPECT_FALSE(StopPowerNotifications(event));
    DWORD message = 0, bytesRead = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(event, &message, sizeof(message), &bytesRead, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    HANDLE queue = CreateMsgQueue(nullptr, &good);
    // Each of these two reads lacks one output pointer: first the buffer, then the byte count.
    EXPECT_FALSE(ReadMsgQueue(queue, nullptr, 4, &bytesRead, 0, &flags));
    EXPECT_FALSE(ReadMsgQueue(queue, &message, 4, nullptr, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    MSGQUEUEOPTIONS writeOnly = good;
    writeOnly.bReadAccess = FALSE;
    HANDLE writer = CreateMsgQueue(nullptr, &writeOnly);
    EXPECT_FALSE(ReadMsgQueue(writer, &message, 4, &bytesRead, 0, &flags));
    // The queue is empty too, yet the error is not ERROR_TIMEOUT: access is checked before the
    // queue is looked at.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseMsgQueue(writer);
    CloseMsgQueue(queue);
    CloseHandle(event);
}

}  // namespace
