// The card wait behind IOCTL_SMARTCARD_IS_PRESENT and IOCTL_SMARTCARD_IS_ABSENT: the request gives
// up requestLock and sleeps until the card-tracking thread reports a change or the client cancels.
// A resume from suspend during the wait ends it as cancelled, after a pause that lets the reader
// settle, so that the caller starts a fresh wait on the state the resumed system sees.
#include <windows.h>
#include <msgqueue.h>
#include <pm.h>

#include "request_handlers.h"

namespace {

// The power-notification queue: resume notices only, and the first one is all that matters.
const DWORD POWER_QUEUE_MAX_MESSAGES = 4;
const DWORD POWER_QUEUE_MAX_MESSAGE_SIZE = 16;
const DWORD RESUME_NOTICE_READ_SIZE = 4;
// Pause after a resume before the cancelled wait returns.
const DWORD RESUME_SETTLE_MS = 10000;

// The wait's events, in the order WaitForMultipleObjects reports them.
const DWORD WAIT_EVENT_COUNT = 2;
const DWORD CARD_CHANGED = WAIT_OBJECT_0;
const DWORD WAIT_CANCELLED = WAIT_OBJECT_0 + 1;

struct ResumeWatch {
    HANDLE queue;
    HANDLE notifications;
};

ResumeWatch StartResumeWatch() {
    MSGQUEUEOPTIONS options = {};
    options.dwSize = sizeof(options);
    options.dwFlags = MSGQUEUE_NOPRECOMMIT;
    options.dwMaxMessages = POWER_QUEUE_MAX_MESSAGES;
    options.cbMaxMessage = POWER_QUEUE_MAX_MESSAGE_SIZE;
    options.bReadAccess = TRUE;
    ResumeWatch watch = {};
    watch.queue = CreateMsgQueue(nullptr, &options);
    if (watch.queue != nullptr) {
        watch.notifications = RequestPowerNotifications(watch.queue, PBT_RESUME);
    }
    return watch;
}

void StopResumeWatch(const ResumeWatch& watch) {
    if (watch.notifications != nullptr) {
        StopPowerNotifications(watch.notifications);
    }
    if (watch.queue != nullptr) {
        CloseMsgQueue(watch.queue);
    }
}

bool ResumedDuringWait(const ResumeWatch& watch) {
    if (watch.queue == nullptr) {
        return false;
    }
    UCHAR notice[RESUME_NOTICE_READ_SIZE];
    DWORD bytesRead = 0;
    DWORD flags = 0;
    return ReadMsgQueue(watch.queue, notice, sizeof(notice), &bytesRead, 0, &flags) != FALSE;
}

bool AlreadySatisfied(const ReaderContext& context, DWORD ioControlCode) {
    const bool cardIn = context.readerCaps.cardState > SCARD_ABSENT;
    return ioControlCode == IOCTL_SMARTCARD_IS_PRESENT ? cardIn : !cardIn;
}

NTSTATUS WaitResult(DWORD waitAnswer) {
    switch (waitAnswer) {
        case CARD_CHANGED:
            return STATUS_SUCCESS;
        case WAIT_CANCELLED:
            return STATUS_CANCELLED;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS CardWait(ReaderContext* context, DWORD ioControlCode, bool* lockReleased) {
    if (context->callbacks.cardTracking == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (AlreadySatisfied(*context, ioControlCode)) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS tracking = context->callbacks.cardTracking(context);
    if (tracking != STATUS_PENDING) {
        return tracking;
    }

    ReaderSync* sync = context->sync;
    const ResumeWatch watch = StartResumeWatch();
    const HANDLE events[WAIT_EVENT_COUNT] = {sync->cardChangeEvent, sync->cancelWaitEvent};
    LeaveCriticalSection(&sync->requestLock);
    const DWORD waitAnswer = WaitForMultipleObjects(WAIT_EVENT_COUNT, events, FALSE, INFINITE);
    EnterCriticalSection(&sync->requestLock);

    NTSTATUS status;
    if (ResumedDuringWait(watch)) {
        LeaveCriticalSection(&sync->requestLock);
        *lockReleased = true;
        Sleep(RESUME_SETTLE_MS);
        status = STATUS_CANCELLED;
    } else {
        status = WaitResult(waitAnswer);
    }
    StopResumeWatch(watch);
    return status;
}
