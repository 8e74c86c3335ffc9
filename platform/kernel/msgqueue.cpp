// Message queues and power notifications. A resume notice is one 4-byte message: the DWORD
// PBT_RESUME (the message field a CE power broadcast starts with), so that a reader with a 4-byte
// buffer receives it whole; it carries no flags.
#include <cstring>
#include <deque>

#include "clock.h"
#include "kernel_objects.h"
#include "platform_test.h"

namespace ceplatform {
namespace {

// Keeps queues of byte messages in the kernel handle table, along with the power registrations
// that feed them. A reader waits on the queue's condition variable under the kernel lock, and a
// posted message or the closing of the last handle ends that wait. PostResume goes through the
// open registrations and posts to the queue each one refers to. Readers and registrations hold
// shared references, so a queue can outlive its handle; the closed flag then turns both away.
struct MessageQueue : KernelObject {
    MessageQueue(DWORD maxMessages, DWORD maxMessageBytes, bool canRead)
        : KernelObject(ObjectKind::messageQueue),
          messageLimit(maxMessages),
          messageSizeLimit(maxMessageBytes),
          readAccess(canRead) {}
    void OnClose() override {
        // Runs under the kernel lock. Every blocked reader is woken, since none can get a message
        // any more; each sees the flag and fails with ERROR_INVALID_HANDLE.
        closed = true;
        arrived.notify_all();
    }
    const DWORD messageLimit;  // 0: no limit
    const DWORD messageSizeLimit;
    const bool readAccess;
    bool closed = false;
    std::deque<std::vector<BYTE>> messages;
    std::condition_variable arrived;
};

struct PowerNotification : KernelObject {
    PowerNotification(std::shared_ptr<MessageQueue> target, DWORD notifyFlags)
        : KernelObject(ObjectKind::powerNotification), queue(std::move(target)), flags(notifyFlags) {}
    const std::shared_ptr<MessageQueue> queue;
    const DWORD flags;
};

// Queues one message; a message that is too large, or a full or closed queue, loses it.
void PostLocked(MessageQueue& queue, const void* data, DWORD size) {
    // With a limit of 2 and 2 messages queued the queue is full: the new message is dropped and
    // the older ones stay.
    bool full = queue.messageLimit != 0 && queue.messages.size() >= queue.messageLimit;
    if (queue.closed || full || size > queue.messageSizeLimit) {
        return;
    }
    const BYTE* bytes = static_cast<const BYTE*>(data);
    queue.messages.emplace_back(bytes, bytes + size);
    queue.arrived.notify_one();
}

bool ValidQueueOptions(const MSGQUEUEOPTIONS* options) {
    return options != nullptr && options->dwSize >= sizeof(MSGQUEUEOPTIONS) && options->cbMaxMessage != 0;
}

// Hands the first message to the reader. Kernel lock held, a message queued.
BOOL TakeMessageLocked(MessageQueue& queue, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD* flags) {
    // The message leaves the queue before its size is checked, so a buffer that is too small still
    // uses it up: the reader gets ERROR_INSUFFICIENT_BUFFER and the byte count stays at the 0 that
    // ReadMsgQueue stored.
    std::vector<BYTE> message = std::move(queue.messages.front());
    queue.messages.pop_front();
    if (message.size() > bufferSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!message.empty()) {
        std::memcpy(buffer, message.data(), message.size());
    }
    *bytesRead = static_cast<DWORD>(message.size());
    if (flags != nullptr) {
        *flags = 0;
    }
    return TRUE;
}

}  // namespace
}  // namespace ceplatform

using namespace ceplatform;

// Only unnamed queues exist on this platform; a name is refused.
HANDLE CreateMsgQueue(LPCWSTR name, LPMSGQUEUEOPTIONS options) {
    if (name != nullptr || !ValidQueueOptions(options)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto queue = std::make_shared<MessageQueue>(options->dwMaxMessages, options->cbMaxMessage,
                                                options->bReadAccess != FALSE);
    std::lock_guard<std::mutex> guard(KernelLock());
    return InsertHandleLocked(std::move(queue));
}

BOOL ReadMsgQueue(HANDLE queueHandle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD milliseconds,
                  DWORD* flags) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (buffer == nullptr || bytesRead == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Holding a reference of its own keeps the queue alive through the wait, even if another
    // thread closes the handle meanwhile.
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> guard(KernelLock());
        queue = LookupLocked<MessageQueue>(queueHandle, ObjectKind::messageQueue);
    }
    if (!queue) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!queue->readAccess) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    WaitLimit limit = StartTimedWait(milliseconds);
    // This thread may block below, so the wakes it holds back go out first; the thread that would
    // post here could be one of those still asleep.
    SendHeldWakes();
    std::unique_lock<std::mutex> lock(KernelLock());
    bool ready = WaitWithLimit(queue->arrived, lock, limit, [&] { return queue->closed || !queue->messages.empty(); });
    // Closing also satisfies the wait condition, so it is tested before `ready`; messages still
    // queued at that point are not delivered.
    if (queue->closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ready) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TakeMessageLocked(*queue, buffer, bufferSize, bytesRead, flags);
}

BOOL CloseMsgQueue(HANDLE queue) {
    {
        std::lock_guard<std::mutex> guard(KernelLock());
        // The kind check keeps this call from closing some other object's handle. The guard ends
        // before CloseHandle, because OnClose runs under this same lock, which is not recursive.
        if (!LookupHandleLocked(queue, ObjectKind::messageQueue)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    return CloseHandle(queue);
}

HANDLE RequestPowerNotifications(HANDLE queueHandle, DWORD flags) {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto queue = LookupLocked<MessageQueue>(queueHandle, ObjectKind::messageQueue);
    if (!queue) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertHandleLocked(std::make_shared<PowerNotification>(std::move(queue), flags));
}

BOOL StopPowerNotifications(HANDLE notifications) {
    {
        std::lock_guard<std::mutex> guard(KernelLock());
        if (!LookupHandleLocked(notifications, ObjectKind::powerNotification)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    return CloseHandle(notifications);
}

namespace platform_test {

void PostResume() {
    const DWORD notice = PBT_RESUME;
    std::lock_guard<std::mutex> guard(KernelLock());
    for (const ObjectRef& object : ObjectsOfKindLocked(ObjectKind::powerNotification)) {
        auto& registration = static_cast<PowerNotification&>(*object);
        // The flags are tested as a bit mask, so a registration without this bit gets nothing,
        // while two registrations on one queue post two notices.
        if ((registration.flags & PBT_RESUME) != 0) {
            PostLocked(*registration.queue, &notice, sizeof(notice));
        }
    }
}

}  // namespace platform_test
