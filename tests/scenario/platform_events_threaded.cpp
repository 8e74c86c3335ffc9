// The platform event that scenario timelines follow: every listener hears every raise on the
// raising thread, and a listener removed is never called again, even by a raise in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_events.h"

namespace {

// Two tests drive the platform event through Listen, which gets a Heard as its context. It notes
// the thread, keeps inside true while it runs, and counts the call only once release is true. The
// first test leaves release true, so a raise passes straight through. The second clears it to hold
// a raise on one thread while another unsubscribes, so the flags they share are atomic. The plain
// thread field is read only in the first test, where raising and checking happen on one thread.
struct Heard {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{true};
    std::thread::id thread;
};

void Listen(DWORD event, LPVOID context) {
    Heard* heard = static_cast<Heard*>(context);
    if (event != PLATFORM_EVENT_STATUS_CHANGE_WAIT) {
        return;
    }
    heard->thread = std::this_thread::get_id();
    heard->inside = true;
    while (!heard->release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    heard->calls++;
    heard->inside = false;
}

TEST(PlatformEvents, EveryListenerHearsEveryRaiseOnTheRaisingThread) {
    Heard first;
    Heard second;
    ASSERT_TRUE(SubscribePlatformEvents(Listen, &first));
    ASSERT_TRUE(SubscribePlatformEvents(Listen, &second));
    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(first.thread, std::this_thread::get_id());

    EXPECT_TRUE(UnsubscribePlatformEvents(Listen, &first));
    EXPECT_FALSE(UnsubscribePlatformEvents(Listen, &first));
    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 3);
    EXPECT_TRUE(UnsubscribePlatformEvents(Listen, &second));
    EXPECT_FALSE(SubscribePlatformEvents(nullptr, nullptr));
}

TEST(PlatformEvents, UnsubscribingWaitsForACallInProgress) {
    Heard heard;
    // Cleared before the raise starts; otherwise the listener could run through before the loop
    // below saw inside as true, and that loop would never end.
    heard.release = false;
    ASSERT_TRUE(SubscribePlatformEvents(Listen, &heard));
    std::thread raiser([] { RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT); });
    while (!heard.inside) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> unsubscribed{false};
    std::thread remover([&] {
        UnsubscribePlatformEvents(Listen, &heard);
        unsubscribed = true;
    });
    // An unsubscribe that did not wait would normally have returned within these 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unsubscribed);  // the listener still runs
    heard.release = true;
    remover.join();
    raiser.join();
    EXPECT_TRUE(unsubscribed);
    EXPECT_EQ(heard.calls, 1);
}

}  // namespace
