// Threads: created running or suspended, resumed, waited for (a thread handle is signalled once
// the thread has ended). Closing a thread handle detaches the thread; its record goes when both
// the handle is closed and the thread has ended.
// CE threads run on the pool of host threads (host_threads.h).
#include <atomic>
#include <system_error>
#include <thread>

#include "creation_failures.h"
#include "host_threads.h"
#include "kernel_objects.h"

namespace ceplatform {
namespace {

constexpr DWORD kResumeFailed = 0xFFFFFFFFu;
constexpr DWORD kFirstThreadId = 0x100;

struct ThreadObject : Waitable {
    ThreadObject(DWORD threadId, DWORD suspended)
        : Waitable(ObjectKind::thread, true, false), id(threadId), suspendCount(suspended) {}
    const DWORD id;
    DWORD suspendCount;
    DWORD exitCode = STILL_ACTIVE;
    std::condition_variable resumed;
};

std::atomic<DWORD> nextThreadId{kFirstThreadId};
thread_local DWORD currentThreadId = 0;

DWORD NewThreadId() {
    return nextThreadId.fetch_add(1);
}

void RunThread(std::shared_ptr<ThreadObject> self, LPTHREAD_START_ROUTINE start, LPVOID parameter) {
    currentThreadId = self->id;
    SetLastError(ERROR_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(KernelLock());
        self->resumed.wait(lock, [&] { return self->suspendCount == 0; });
    }
    DWORD exitCode = start(parameter);
    currentThreadId = 0;  // the host thread goes back to the pool; what runs next gets its own id
    ThreadEnded();
    std::lock_guard<std::mutex> guard(KernelLock());
    self->exitCode = exitCode;
    SignalLocked(*self);
}

}  // namespace
}  // namespace ceplatform

using namespace ceplatform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (CreationFails(platform_test::KernelCreation::thread)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD suspended = (creationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    auto thread = std::make_shared<ThreadObject>(NewThreadId(), suspended);
    HANDLE handle;
    {
        std::lock_guard<std::mutex> guard(KernelLock());
        handle = InsertHandleLocked(thread);
    }
    ThreadStarted();
    try {
        StartOnHostThread([thread, start, parameter] { RunThread(thread, start, parameter); });
    } catch (const std::system_error&) {
        ThreadEnded();
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) {
        *threadId = thread->id;
    }
    return handle;
}

DWORD ResumeThread(HANDLE thread) {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto object = LookupLocked<ThreadObject>(thread, ObjectKind::thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kResumeFailed;
    }
    DWORD previous = object->suspendCount;
    if (previous > 0 && --object->suspendCount == 0) {
        object->resumed.notify_one();
    }
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(KernelLock());
    auto object = LookupLocked<ThreadObject>(thread, ObjectKind::thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->exitCode;
    return TRUE;
}

DWORD GetCurrentThreadId(void) {
    if (currentThreadId == 0) {
        currentThreadId = NewThreadId();
    }
    return currentThreadId;
}
