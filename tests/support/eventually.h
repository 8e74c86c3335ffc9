// Waiting in a test for something another thread or process brings about.
#pragma once

#include <functional>

// Polls the condition on the real clock for up to ten seconds: true as soon as it holds, false
// when it never did.
bool Eventually(const std::function<bool()>& condition);
