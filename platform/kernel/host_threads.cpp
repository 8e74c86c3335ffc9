#include "host_threads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ceplatform {
namespace {

// Idle host threads kept for later routines; one that finds this many idle ends instead.
constexpr size_t kMaxIdleHostThreads = 16;

struct HostThread {
    std::condition_variable assigned;
    std::function<void()> next;  // empty while idle
};

struct HostThreadPool {
    std::mutex lock;
    std::vector<HostThread*> idle;
};

// Never destroyed: idle host threads wait on it for as long as the process lives.
HostThreadPool& Pool() {
    static HostThreadPool* pool = new HostThreadPool;
    return *pool;
}

void RunHostThread(HostThread* host) {
    HostThreadPool& pool = Pool();
    for (;;) {
        std::function<void()> routine;
        {
            std::unique_lock<std::mutex> held(pool.lock);
            host->assigned.wait(held, [host] { return static_cast<bool>(host->next); });
            routine = std::move(host->next);
            host->next = nullptr;
        }
        routine();
        routine = nullptr;  // what it holds is released before the thread is offered again
        std::lock_guard<std::mutex> held(pool.lock);
        if (pool.idle.size() >= kMaxIdleHostThreads) {
            delete host;
            return;
        }
        pool.idle.push_back(host);
    }
}

}  // namespace

void StartOnHostThread(std::function<void()> routine) {
    HostThreadPool& pool = Pool();
    {
        std::lock_guard<std::mutex> held(pool.lock);
        if (!pool.idle.empty()) {
            HostThread* host = pool.idle.back();
            pool.idle.pop_back();
            host->next = std::move(routine);
            host->assigned.notify_one();
            return;
        }
    }
    auto* host = new HostThread;
    host->next = std::move(routine);
    try {
        std::thread(RunHostThread, host).detach();
    } catch (const std::system_error&) {
        delete host;
        throw;
    }
}

void RunOnHostThread(const std::function<void()>& routine) {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    StartOnHostThread([&] {
        routine();
        std::lock_guard<std::mutex> held(lock);
        done = true;
        ended.notify_one();
    });
    std::unique_lock<std::mutex> held(lock);
    ended.wait(held, [&done] { return done; });
}

}  // namespace ceplatform
