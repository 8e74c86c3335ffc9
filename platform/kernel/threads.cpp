// Threads: created running or suspended, resumed, waited for (a thread handle is signalled once
// the thread has ended). Closing a thread handle detaches the thread; its record goes when both
// the handle is closed and the thread has ended.
// CE threads run on the pool of host threads (host_threads.h); one created suspended takes its
// host thread only when it is resumed, so that its start costs one hand-over, not two.
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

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
    // Set while created suspended and not yet given a host thread: what it will run.
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
};

std::atomic<DWORD> nextThreadId{kFirstThreadId};
thread_local DWORD currentThreadId = 0;

DWORD NewThreadId() {
    return nextThreadId.fetch_add(1);
}

void RunThread(std::shared_ptr<ThreadObject> self, LPTHREAD_START_ROUTINE start, LPVOID parameter) {
    currentThreadId = self->id;
    SetLastError(ERROR_SUCCESS);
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
        if (suspended != 0) {
            thread->start = start;
            thread->parameter = parameter;
        }
    }
    ThreadStarted();
    try {
        if (suspended == 0) {
            StartOnHostThread([thread, start, parameter] { RunThread(thread, start, parameter); });
        }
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
    std::shared_ptr<ThreadObject> starting;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    DWORD previous = 0;
    {
        std::lock_guard<std::mutex> guard(KernelLock());
        auto object = LookupLocked<ThreadObject>(thread, ObjectKind::thread);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return kResumeFailed;
        }
        previous = object->suspendCount;
        if (previous > 0 && --object->suspendCount == 0 && object->start != nullptr) {
            starting = object;
            start = std::exchange(object->start, nullptr);
            parameter = object->parameter;
        }
    }
    if (starting) {
        try {
            StartOnHostThread([starting, start, parameter] { RunThread(starting, start, parameter); });
        } catch (const std::system_error&) {
            // No host thread to be had: the thread stays suspended, as if not resumed.
            std::lock_guard<std::mutex> guard(KernelLock());
            ++starting->suspendCount;
            starting->start = start;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return kResumeFailed;
        }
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
