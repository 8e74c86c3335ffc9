/*
 * Checks the life cycle of a ReaderContext: set-up, tear-down, the clearing of card data and the
 * card-change signal. A test that sets a context up also tears it down, because the fixture
 * releases nothing itself and only compares counts. The fixture notes the live allocations and
 * handles before the test body, and ExpectNothingLeft compares against them, so a leak on a
 * success or failure path shows as a difference. Injected allocation failures live in the platform
 * layer, outside the fixture, and are therefore cleared both before and after the body.
 */
#include <gtest/gtest.h>
#include <platform_test.h>

#include <cstring>

#include "atr.h"
#include "reader_context.h"

namespace {

// A context as instance creation leaves it before set-up.
ReaderContext FreshContext(DWORD version = READER_CONTEXT_VERSION, DWORD sendSize = 288,
                           DWORD receiveSize = 288) {
    // Starts from all zeros, so every pointer the later null checks look at is null unless set-up
    // assigns it.
    ReaderContext context = {};
    context.version = version;
    context.sendBufferSize = sendSize;
    context.receiveBufferSize = receiveSize;
    return context;
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform_test::ClearAllocationFailures();
        liveAllocations = platform_test::LiveAllocations();
        liveHandles = platform_test::LiveHandles();
    }
    // Runs even when an ASSERT ended the body early, so a failure still armed does not reach the
    // next test.
    void TearDown() override { platform_test::ClearAllocationFailures(); }
    // Compares with the baseline rather than with zero, since the process may hold allocations of
    // its own. A context that is still set up counts as a difference, so this comes after
    // tear-down or after a failed set-up.
    void ExpectNothingLeft() {
        EXPECT_EQ(platform_test::LiveAllocations(), liveAllocations);
        EXPECT_EQ(platform_test::LiveHandles(), liveHandles);
    }
    long liveAllocations = 0;
    long liveHandles = 0;
};

TEST_F(ContextTest, SetUpAcceptsVersionsFrom0x100To0x150) {
    struct Case {
        DWORD version;
        NTSTATUS expected;
    };
    // Both ends of the range with their direct neighbours: 0x100 and 0x150 pass, 0xFF and 0x151 do
    // not.
    const Case cases[] = {
        {0x150, STATUS_SUCCESS},           {0x100, STATUS_SUCCESS},     {0x120, STATUS_SUCCESS},
        {0x151, STATUS_UNSUCCESSFUL},      {0xFF, STATUS_UNSUCCESSFUL}, {0, STATUS_UNSUCCESSFUL},
        {0xFFFFFFFF, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        ReaderContext context = FreshContext(c.version);
        EXPECT_EQ(ReaderContextSetUp(&context), c.expected) << std::hex << c.version;
        // Looked at before tear-down, which could otherwise hide something a refused set-up left
        // behind.
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(context.sync, nullptr);
            EXPECT_EQ(context.sendBuffer, nullptr);
            ExpectNothingLeft();
        }
        // Runs for the refused versions too, so tear-down has to accept a context that has neither
        // buffers nor a synchronisation block.
        ReaderContextTearDown(&context);
        ExpectNothingLeft();
    }
}

TEST_F(ContextTest, NoContextIsRefusedOrIgnored) {
    EXPECT_EQ(ReaderContextSetUp(nullptr), STATUS_INVALID_PARAMETER);
    // For these three calls the test is that they come back at all and leave the counts unchanged.
    ReaderContextTearDown(nullptr);
    SignalCardChange(nullptr);
    ClearCardCapabilities(nullptr);
    ExpectNothingLeft();
}

TEST_F(ContextTest, FrameBuffersHoldAtLeast288Bytes) {
    struct Case {
        DWORD requestedSend, requestedReceive, send, receive;
    };
    // Each size is raised to 288 on its own: in the third case 287 becomes 288 while 289 next to
    // it stays. Larger requests such as 1024 are not cut down.
    const Case cases[] = {
        {0, 0, 288, 288}, {1024, 1024, 1024, 1024}, {287, 289, 288, 289}, {288, 1, 288, 288}};
    for (const Case& c : cases) {
        ReaderContext context = FreshContext(READER_CONTEXT_VERSION, c.requestedSend, c.requestedReceive);
        ASSERT_EQ(ReaderContextSetUp(&context), STATUS_SUCCESS);
        // Set-up writes the raised size back, so these fields give the true length of the blocks
        // and not what was asked for.
        EXPECT_EQ(context.sendBufferSize, c.send);
        EXPECT_EQ(context.receiveBufferSize, c.receive);
        // Every byte is there and zero-filled (the sanitizer run catches a shorter block).
        EXPECT_EQ(context.sendBuffer[c.send - 1], 0);
        EXPECT_EQ(context.receiveBuffer[c.receive - 1], 0);
        std::memset(context.sendBuffer, 0xA5, c.send);
        std::memset(context.receiveBuffer, 0x5A, c.receive);
        ReaderContextTearDown(&context);
    }
    ExpectNothingLeft();
}

TEST_F(ContextTest, SetUpProvidesLockEventsAndTables) {
    ReaderContext context = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&context), STATUS_SUCCESS);
    ReaderSync* sync = context.sync;
    ASSERT_NE(sync, nullptr);
    // The block points back at its context, so a context must not be copied or moved once it is
    // set up: the copy's block would still name the original.
    EXPECT_EQ(sync->owner, &context);
    EXPECT_NE(sync->cardChangeEvent, nullptr);
    EXPECT_NE(sync->cancelWaitEvent, nullptr);
    // Two separate events let a waiter tell a card change from a cancelled wait.
    EXPECT_NE(sync->cardChangeEvent, sync->cancelWaitEvent);
    EXPECT_EQ(context.cardCaps.clockRateTable, clockRateTable);
    EXPECT_EQ(context.cardCaps.bitRateTable, bitRateTable);
    // Both events start clear; the lock may be taken twice by one thread.
    EXPECT_EQ(WaitForSingleObject(sync->cardChangeEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(sync->cancelWaitEvent, 0), WAIT_TIMEOUT);
    // A critical section counts its entries, so each of the two needs its own leave before the
    // lock is free for tear-down.
    EnterCriticalSection(&sync->requestLock);
    EnterCriticalSection(&sync->requestLock);
    LeaveCriticalSection(&sync->requestLock);
    LeaveCriticalSection(&sync->requestLock);

    ReaderContextTearDown(&context);
    // With the pointers reset, nothing can reach the released blocks through the context any more.
    EXPECT_EQ(context.sync, nullptr);
    EXPECT_EQ(context.sendBuffer, nullptr);
    EXPECT_EQ(context.receiveBuffer, nullptr);
    ExpectNothingLeft();
}

TEST_F(ContextTest, OutOfMemoryAtEachAllocationLeavesNothingBehind) {
    // A run that succeeds counts the allocations first, so the loop below keeps covering each of
    // them when set-up gains or loses one.
    ReaderContext probe = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&probe), STATUS_SUCCESS);
    // Has to be read while the probe is still set up; after tear-down the difference would be 0
    // and the loop would not run.
    const long allocations = platform_test::LiveAllocations() - liveAllocations;
    ReaderContextTearDown(&probe);
    ASSERT_GE(allocations, 3);  // both frame buffers and the synchronisation block

    // With three allocations skip takes 0, 1 and 2. At 2 the first two succeed and the third
    // fails, so set-up has two blocks to give back.
    for (long skip = 0; skip < allocations; ++skip) {
        ReaderContext context = FreshContext();
        platform_test::FailAllocationAfter(static_cast<unsigned>(skip));
        EXPECT_EQ(ReaderContextSetUp(&context), STATUS_INSUFFICIENT_RESOURCES) << "failure after " << skip;
        EXPECT_EQ(context.sync, nullptr);
        EXPECT_EQ(context.sendBuffer, nullptr);
        EXPECT_EQ(context.receiveBuffer, nullptr);
        // Checked before tear-down, because set-up itself must undo its partial work.
        ExpectNothingLeft();
        ReaderContextTearDown(&context);  // tolerated after a failed set-up
        ExpectNothingLeft();
    }
}

TEST_F(ContextTest, TearDownReleasesWhatTheContextOwns) {
    ReaderContext context = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&context), STATUS_SUCCESS);
    // Ownership passes by plain assignment: the test frees none of these three blocks, so only
    // tear-down can bring the counts back to the baseline.
    context.t1.replyBuffer = static_cast<PUCHAR>(LocalAlloc(LPTR, 300));
    context.readerCaps.dataRates = {static_cast<const DWORD*>(LocalAlloc(LPTR, 8 * sizeof(DWORD))), 8};
    context.readerCaps.clockFrequencies = {static_cast<const DWORD*>(LocalAlloc(LPTR, 2 * sizeof(DWORD))), 2};
    ReaderContextTearDown(&context);
    EXPECT_EQ(context.t1.replyBuffer, nullptr);
    EXPECT_EQ(context.readerCaps.dataRates.list, nullptr);
    EXPECT_EQ(context.readerCaps.clockFrequencies.list, nullptr);
    ExpectNothingLeft();
}

// The built-in rate list and the two-entry lists inside the capabilities are never released: the
// heap would refuse them and say so in the last-error value.
TEST_F(ContextTest, TearDownLeavesListsItDoesNotOwn) {
    ReaderContext context = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&context), STATUS_SUCCESS);
    ReaderCapabilities& caps = context.readerCaps;
    caps.dataRates = {builtInDataRates, BUILT_IN_DATA_RATE_COUNT};
    // A list of two that starts at defaultClock also covers the value stored right after it, so
    // the order of the fields in ReaderCapabilities matters.
    caps.clockFrequencies = {&caps.defaultClock, 2};
    // Set to a known value first, because a call that succeeds need not reset the last error.
    SetLastError(ERROR_SUCCESS);
    ReaderContextTearDown(&context);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(builtInDataRates[0], 9600u);

    // A second context is needed because the first used its data-rate list for the built-in table;
    // this one points the list into the capabilities.
    ReaderContext other = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&other), STATUS_SUCCESS);
    other.readerCaps.dataRates = {&other.readerCaps.defaultDataRate, 2};
    SetLastError(ERROR_SUCCESS);
    ReaderContextTearDown(&other);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    ExpectNothingLeft();
}

TEST_F(ContextTest, ClearCardCapabilitiesForgetsTheCard) {
    ReaderContext context = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&context), STATUS_SUCCESS);
    CardCapabilities& caps = context.cardCaps;
    const ClockRateRow* clockRates = caps.clockRateTable;
    const BitRateRow* bitRates = caps.bitRateTable;
    // Overwrites the table pointers as well, which is why they are saved above and put back below.
    // A field that the clearing forgets keeps 0xA5 bytes and fails its check.
    std::memset(&caps, 0xA5, sizeof(caps));
    caps.clockRateTable = clockRates;
    caps.bitRateTable = bitRates;
    context.t1.state = 0xC1;
    context.t1.ownSequence = 1;
    context.t1.cardSequence = 1;
    context.t1.retries = 2;
    context.t1.currentIfsc = 100;
    context.readerCaps.maxIfsd = 200;

    ClearCardCapabilities(&context);

    // The whole array is compared and not just the length, so no bytes of an old ATR may remain
    // behind the length.
    const UCHAR noAtr[MAX_ATR_LENGTH] = {};
    EXPECT_EQ(std::memcmp(caps.atr, noAtr, sizeof(noAtr)), 0);
    EXPECT_EQ(caps.atrLength, 0);
    EXPECT_EQ(caps.inverseConvention, 0);
    EXPECT_EQ(caps.activeProtocol, 0u);
    EXPECT_EQ(caps.ptsType, 0);
    EXPECT_EQ(caps.etu, 0u);
    EXPECT_EQ(caps.ptsDataRate, 0u);
    EXPECT_EQ(caps.bwt, 0u);
    // The raw protocol stays on offer without a card, so the cleared value is not 0.
    EXPECT_EQ(caps.offeredProtocols, SCARD_PROTOCOL_RAW);
    EXPECT_EQ(caps.clockRateTable, clockRates);
    EXPECT_EQ(caps.bitRateTable, bitRates);
    EXPECT_EQ(context.t1.state, 0u);
    EXPECT_EQ(context.t1.ownSequence, 0);
    EXPECT_EQ(context.t1.cardSequence, 0);
    EXPECT_EQ(context.t1.ifsd, 200);
    // The rest of the T=1 state belongs to the engine.
    EXPECT_EQ(context.t1.retries, 2);
    EXPECT_EQ(context.t1.currentIfsc, 100);
    ReaderContextTearDown(&context);
}

TEST_F(ContextTest, ClearCardCapabilitiesOffersTheReadersIfsdWhenItFits) {
    struct Case {
        DWORD maxIfsd;
        UCHAR ifsd;
    };
    // 0 gives the default of 254, 1 to 254 are taken as they are, and anything larger gives 254.
    // Cut down to one byte, 300 would become 44, so the limit has to be applied before the value
    // is narrowed.
    const Case cases[] = {{0, 254}, {1, 1}, {253, 253}, {254, 254}, {255, 254}, {300, 254}, {0x100FE, 254}};
    for (const Case& c : cases) {
        // No set-up and so no tear-down: the clearing works on a context without buffers or
        // events.
        ReaderContext context = FreshContext();
        context.readerCaps.maxIfsd = c.maxIfsd;
        ClearCardCapabilities(&context);
        EXPECT_EQ(context.t1.ifsd, c.ifsd) << "maxIfsd " << c.maxIfsd;
    }
}

TEST_F(ContextTest, CardChangeWithoutWaiterStaysSignalledForOneWait) {
    ReaderContext context = FreshContext();
    ASSERT_EQ(ReaderContextSetUp(&context), STATUS_SUCCESS);
    SignalCardChange(&context);
    EXPECT_EQ(WaitForSingleObject(context.sync->cardChangeEvent, 0), WAIT_OBJECT_0);
    // The first wait has reset the event, so one card change satisfies one wait and no more.
    EXPECT_EQ(WaitForSingleObject(context.sync->cardChangeEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(context.sync->cancelWaitEvent, 0), WAIT_TIMEOUT);
    ReaderContextTearDown(&context);
}

}  // namespace
