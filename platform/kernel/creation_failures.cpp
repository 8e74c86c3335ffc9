// Planned failures of kernel object creation, for tests that walk every failure path: the event or
// thread creation after a given number of successful ones fails once, as on a device whose kernel
// has run out of objects.
#include <atomic>
#include <mutex>

#include "creation_failures.h"
#include "platform_test.h"

namespace ceplatform {
namespace {

struct CreationPlan {
    bool armed = false;
    unsigned successesBeforeFailure = 0;
};

struct CreationPlans {
    std::mutex lock;
    CreationPlan plans[2];  // by platform_test::KernelCreation
};

// Never destroyed: detached threads may still create objects while the process exits.
CreationPlans& Plans() {
    static CreationPlans* plans = new CreationPlans;
    return *plans;
}

std::atomic<long> runningThreads{0};

}  // namespace

bool CreationFails(platform_test::KernelCreation kind) {
    CreationPlans& all = Plans();
    std::lock_guard<std::mutex> guard(all.lock);
    CreationPlan& plan = all.plans[static_cast<int>(kind)];
    if (!plan.armed) {
        return false;
    }
    if (plan.successesBeforeFailure == 0) {
        plan.armed = false;
        return true;
    }
    --plan.successesBeforeFailure;
    return false;
}

void ThreadStarted() {
    ++runningThreads;
}

void ThreadEnded() {
    --runningThreads;
}

}  // namespace ceplatform

namespace platform_test {

void FailCreationAfter(KernelCreation kind, unsigned skip) {
    ceplatform::CreationPlans& all = ceplatform::Plans();
    std::lock_guard<std::mutex> guard(all.lock);
    all.plans[static_cast<int>(kind)] = {true, skip};
}

bool CreationFailurePending(KernelCreation kind) {
    ceplatform::CreationPlans& all = ceplatform::Plans();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.plans[static_cast<int>(kind)].armed;
}

void ClearCreationFailures() {
    ceplatform::CreationPlans& all = ceplatform::Plans();
    std::lock_guard<std::mutex> guard(all.lock);
    for (ceplatform::CreationPlan& plan : all.plans) {
        plan = {};
    }
}

long LiveThreads() {
    return ceplatform::runningThreads.load();
}

}  // namespace platform_test
