/*
 * Waits by polling a condition with one-millisecond sleeps, testing it before the deadline, so one
 * already true returns without sleeping.
 */
#include "eventually.h"

#include <chrono>
#include <thread>

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
