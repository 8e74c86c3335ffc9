// pcscd's polling thread: a wait with a time limit ends by it, and a wait without one ends when
// pcscd stops the polling.
#include "ifd_handler_support.h"

#include <future>
#include <thread>

namespace {

using PollFunction = RESPONSECODE (*)(DWORD, int);
using StopFunction = RESPONSECODE (*)(DWORD);

template <typename Function>
Function HandlerFunction(DWORD lun, DWORD tag) {
    Function function = nullptr;
    DWORD length = sizeof function;
    EXPECT_EQ(IFDHGetCapabilities(lun, tag, &length, reinterpret_cast<PUCHAR>(&function)), IFD_SUCCESS);
    return function;
}

TEST_F(HandlerTest, APollWithATimeLimitEndsWithoutACardChange) {
    auto poll = HandlerFunction<PollFunction>(kDualLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    ASSERT_NE(poll, nullptr);
    for (DWORD lun : {kDualLun, kApduLun}) {  // waiting for a card, and for its removal
        EXPECT_EQ(poll(lun, 20), IFD_SUCCESS);
    }
    EXPECT_EQ(IFDHICCPresence(kDualLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(IFDHICCPresence(kApduLun), IFD_ICC_PRESENT);
}

TEST_F(HandlerTest, StoppingThePollingEndsAWaitWithoutTimeLimit) {
    auto poll = HandlerFunction<PollFunction>(kDualLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    auto stop = HandlerFunction<StopFunction>(kDualLun, TAG_IFD_STOP_POLLING_THREAD);
    ASSERT_NE(poll, nullptr);
    ASSERT_NE(stop, nullptr);
    std::future<RESPONSECODE> waiting = std::async(std::launch::async, [&] { return poll(kDualLun, 0); });
    // The stop may come before the wait begins or during it; either way the poll returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stop(kDualLun), IFD_SUCCESS);
    EXPECT_EQ(waiting.get(), IFD_SUCCESS);
    // pcscd polls again after a stop (it stops the polling to power the card down): the stop is
    // spent by then (this poll meets it, or ends by its time limit), and the next poll without a
    // limit waits again instead of returning at once in a loop.
    EXPECT_EQ(poll(kDualLun, 20), IFD_SUCCESS);
    std::future<RESPONSECODE> again = std::async(std::launch::async, [&] { return poll(kDualLun, 0); });
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(stop(kDualLun), IFD_SUCCESS);
    EXPECT_EQ(again.get(), IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(kDualLun), IFD_ICC_NOT_PRESENT);
}

}  // namespace
