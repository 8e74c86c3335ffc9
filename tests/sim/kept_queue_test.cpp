// The queue of pending transfers and answers: first in, first out across the reuse of its front.
#include <gtest/gtest.h>

#include <vector>

#include "kept_queue.h"

namespace {

std::vector<int> Drain(SimKeptQueue<int>& queue) {
    std::vector<int> items;
    while (!queue.empty()) {
        items.push_back(queue.front());
        queue.pop_front();
    }
    return items;
}

// Items taken from the front make room for later ones without changing the order, also when the
// queue is never empty in between.
TEST(KeptQueue, KeepsTheOrderWhileTheFrontIsReused) {
    SimKeptQueue<int> queue;
    int next = 0;
    std::vector<int> taken;
    for (int round = 0; round < 50; ++round) {
        queue.push_back(next++);
        queue.push_back(next++);
        taken.push_back(queue.front());
        queue.pop_front();
    }
    EXPECT_EQ(queue.size(), 50u);
    std::vector<int> rest = Drain(queue);
    taken.insert(taken.end(), rest.begin(), rest.end());
    std::vector<int> expected;
    for (int i = 0; i < next; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(taken, expected);
}

TEST(KeptQueue, RemoveIfDropsOnlyThePickedItemsOfThoseNotTaken) {
    SimKeptQueue<int> queue;
    for (int i = 0; i < 8; ++i) {
        queue.push_back(i);
    }
    queue.pop_front();
    queue.remove_if([](int item) { return item % 3 == 0; });
    EXPECT_EQ(Drain(queue), (std::vector<int>{1, 2, 4, 5, 7}));
    queue.push_back(9);
    queue.remove_if([](int) { return true; });
    EXPECT_TRUE(queue.empty());
    queue.push_back(10);
    EXPECT_EQ(Drain(queue), std::vector<int>{10});
}

}  // namespace
