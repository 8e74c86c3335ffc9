// Transfers of the emulated USB host driver: issue, completion by the device model, the
// completion thread that runs client routines, status and close (which cancels). Every transfer
// passes through IssueTransfer and ends in FinishTransfer: the one path a transfer takes.
#include <algorithm>
#include <cstring>
#include <new>

#include "../kernel/thread_wake.h"
#include "capture.h"
#include "host_state.h"

namespace {

constexpr int kTurnsBeforeSleep = 64;

// A transfer the model completes inside Submit on the issuing thread, the usual case: its result
// waits here and goes into the record under the one lock the issue takes after Submit.
struct InlineResult {
    UsbTransferObject* transfer = nullptr;
    usb_bus::TransferId id = 0;
    bool done = false;
    DWORD bytes = 0;
    DWORD usbError = USB_NO_ERROR;
};

// The transfer this thread is submitting, if any.
thread_local InlineResult* submitting __attribute__((tls_model("initial-exec"))) = nullptr;  // see thread_wake.cpp

void DeleteTransfer(HostState& host, UsbTransferObject* transfer) {
    ReleaseDeviceReference(host, transfer->device);
    host.transfers.Give(transfer);
}

// Takes a queued routine back out of the completion queue; it will not run.
void WithdrawRoutine(HostState& host, UsbTransferObject* transfer) {
    host.completions.Remove(transfer);
    ++host.finished;
    host.idle.notify_all();
    transfer->routineState = RoutineState::done;
}

// Close: a pending transfer is cancelled without running its routine, a queued routine is
// withdrawn, and a routine already running is waited for. Once this returns, the client's
// routine never runs again for this transfer, so it may free what the routine touches.
void ReleaseTransfer(HostState& host, std::unique_lock<std::mutex>& held, UsbTransferObject* transfer) {
    if (!transfer->complete) {
        transfer->complete = true;
        transfer->usbError = USB_CANCELED_ERROR;
        CaptureCompletion(transfer->id, nullptr, 0, USB_CANCELED_ERROR);
    }
    if (transfer->routineState == RoutineState::queued) {
        WithdrawRoutine(host, transfer);
    }
    if (transfer->routineState == RoutineState::running) {
        if (std::this_thread::get_id() == transfer->routineThread) {
            transfer->closeRequested = true;  // closed from its own routine: freed when it returns
            return;
        }
        // The routine has usually just woken this very caller and is about to return: give it the
        // lock for a moment before going to sleep on it.
        for (int turn = 0; turn < kTurnsBeforeSleep && transfer->routineState == RoutineState::running; ++turn) {
            held.unlock();
            std::this_thread::yield();
            held.lock();
        }
        host.idle.wait(held, [transfer] { return transfer->routineState != RoutineState::running; });
    }
    DeleteTransfer(host, transfer);
}

// Runs the oldest queued routine on the calling thread. The wakes a routine gives (it sets an
// event) go out only once the routine is marked done, so that the woken client finds its transfer
// ready to close instead of sleeping again on it.
void RunOldestCompletion(HostState& host, std::unique_lock<std::mutex>& held) {
    UsbTransferObject* transfer = host.completions.Pop();
    transfer->routineState = RoutineState::running;
    transfer->routineThread = std::this_thread::get_id();
    held.unlock();
    ceplatform::HoldWakes();
    transfer->routine(transfer->parameter);
    held.lock();
    transfer->routineState = RoutineState::done;
    transfer->routineThread = std::thread::id();
    ++host.finished;
    if (transfer->closeRequested) {
        DeleteTransfer(host, transfer);
    }
    host.idle.notify_all();
    held.unlock();
    ceplatform::ReleaseWakes();
    held.lock();
}

void RunCompletions(HostState* host) {
    std::unique_lock<std::mutex> held(host->lock);
    for (;;) {
        host->work.wait(held, [host] { return !host->completions.Empty(); });
        RunOldestCompletion(*host, held);
    }
}

// IN data goes into the client's buffer now, while the transfer is known to be open.
DWORD CopyInData(const UsbTransferObject* transfer, const BYTE* data, DWORD length, DWORD* usbError) {
    DWORD moved = std::min(length, transfer->length);
    if (moved != 0 && data != nullptr) {
        std::memcpy(transfer->buffer, data, moved);
    }
    if (*usbError == USB_NO_ERROR) {
        if (length > transfer->length) {
            *usbError = USB_DATA_OVERRUN_ERROR;
        } else if (moved < transfer->length && (transfer->flags & USB_SHORT_TRANSFER_OK) == 0) {
            *usbError = USB_DATA_UNDERRUN_ERROR;
        }
    }
    return moved;
}

// Whether the pipe is open and its endpoint of the type and direction the request asks for; the
// request then takes the endpoint's address. Lock held.
bool PipeTargetLocked(HostState& host, UsbPipeObject* pipe, usb_bus::TransferRequest* request) {
    if (host.pipes.count(pipe) == 0) {
        return false;
    }
    const BYTE address = pipe->endpoint.bEndpointAddress;
    const bool endpointIn = (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    if ((pipe->endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK) != request->endpointType ||
        request->in != endpointIn) {
        return false;
    }
    request->endpointAddress = address;
    return true;
}

DWORD MovedBytes(const UsbTransferObject* transfer, const BYTE* data, DWORD length, DWORD* usbError) {
    return transfer->in ? CopyInData(transfer, data, length, usbError) : std::min(length, transfer->length);
}

// Puts a result held for this thread's transfer into its record, unless something else (an
// unplug, a pipe closed) ended the transfer first. Lock held.
bool ApplyInlineResult(HostState& host, InlineResult& result) {
    UsbTransferObject* transfer = result.transfer;
    result.transfer = nullptr;
    if (transfer->complete) {
        return false;
    }
    return FinishTransfer(host, transfer, result.bytes, result.usbError, false);
}

}  // namespace

// ---- The pool of transfer records -----------------------------------------------------------------

UsbTransferObject* TransferPool::Take(usb_bus::TransferId serial) {
    if (free_ == nullptr) {
        std::unique_ptr<UsbTransferObject[]> block(new (std::nothrow) UsbTransferObject[kBlockRecords]);
        if (!block) {
            return nullptr;
        }
        const size_t first = blocks_.size() * kBlockRecords;
        for (size_t i = 0; i < kBlockRecords; ++i) {
            block[i].poolIndex = static_cast<uint32_t>(first + i);
            block[i].nextFree = i + 1 < kBlockRecords ? &block[i + 1] : nullptr;
        }
        free_ = &block[0];
        freeTail_ = &block[kBlockRecords - 1];
        blocks_.push_back(std::move(block));
    }
    UsbTransferObject* transfer = free_;
    free_ = transfer->nextFree;
    if (free_ == nullptr) {
        freeTail_ = nullptr;
    }
    transfer->nextFree = nullptr;
    transfer->open = true;
    transfer->id = (serial << kIndexBits) | transfer->poolIndex;
    transfer->complete = false;
    transfer->bytesTransferred = 0;
    transfer->usbError = USB_NOT_COMPLETE_ERROR;
    transfer->routineState = RoutineState::none;
    transfer->closeRequested = false;
    ++openCount_;
    return transfer;
}

void TransferPool::Give(UsbTransferObject* transfer) {
    transfer->open = false;
    transfer->device = nullptr;
    transfer->pipe = nullptr;
    transfer->nextFree = nullptr;
    (freeTail_ != nullptr ? freeTail_->nextFree : free_) = transfer;
    freeTail_ = transfer;
    --openCount_;
}

UsbTransferObject* TransferPool::Open(USB_TRANSFER handle) const {
    if (handle == nullptr) {
        return nullptr;
    }
    const auto address = reinterpret_cast<uintptr_t>(handle);
    for (const auto& block : blocks_) {
        const auto first = reinterpret_cast<uintptr_t>(&block[0]);
        const uintptr_t offset = address - first;
        if (address >= first && offset < kBlockRecords * sizeof(UsbTransferObject) &&
            offset % sizeof(UsbTransferObject) == 0) {
            UsbTransferObject* transfer = &block[offset / sizeof(UsbTransferObject)];
            return transfer->open ? transfer : nullptr;
        }
    }
    return nullptr;
}

UsbTransferObject* TransferPool::Pending(usb_bus::TransferId id) const {
    const size_t index = static_cast<size_t>(id & ((usb_bus::TransferId(1) << kIndexBits) - 1));
    if (index / kBlockRecords >= blocks_.size()) {
        return nullptr;
    }
    UsbTransferObject* transfer = &blocks_[index / kBlockRecords][index % kBlockRecords];
    return transfer->open && transfer->id == id && !transfer->complete ? transfer : nullptr;
}

// ---- The completion queue --------------------------------------------------------------------------

void CompletionQueue::Push(UsbTransferObject* transfer) {
    transfer->queueNext = nullptr;
    transfer->queuePrev = tail_;
    if (tail_ != nullptr) {
        tail_->queueNext = transfer;
    } else {
        head_ = transfer;
    }
    tail_ = transfer;
}

UsbTransferObject* CompletionQueue::Pop() {
    UsbTransferObject* transfer = head_;
    Remove(transfer);
    return transfer;
}

void CompletionQueue::Remove(UsbTransferObject* transfer) {
    (transfer->queuePrev != nullptr ? transfer->queuePrev->queueNext : head_) = transfer->queueNext;
    (transfer->queueNext != nullptr ? transfer->queueNext->queuePrev : tail_) = transfer->queuePrev;
    transfer->queueNext = nullptr;
    transfer->queuePrev = nullptr;
}

// ---- Transfers ---------------------------------------------------------------------------------------

void TellModelCancelled(HostState& host, std::unique_lock<std::mutex>& held, UsbDeviceObject* device,
                        const std::vector<usb_bus::TransferId>& cancelled) {
    if (cancelled.empty() || !device->plugged) {
        return;
    }
    ++device->activeCalls;
    held.unlock();
    for (usb_bus::TransferId id : cancelled) {
        device->model->Cancel(id);
    }
    held.lock();
    if (--device->activeCalls == 0) {
        host.idle.notify_all();
    }
}

void StartCompletionThread(HostState& host) {
    if (host.completionThreadStarted) {
        return;
    }
    std::thread worker(RunCompletions, &host);
    host.completionThread = worker.get_id();
    host.completionThreadStarted = true;
    worker.detach();  // lives as long as the process, like the host driver it stands for
}

void DrainCompletions(HostState& host, std::unique_lock<std::mutex>& held) {
    const uint64_t upTo = host.queued;
    if (usb_bus::HostWorkOnCallingThread() && std::this_thread::get_id() != host.completionThread) {
        // The routines still queued run here; one the completion thread has begun is waited for.
        while (host.finished < upTo && !host.completions.Empty()) {
            RunOldestCompletion(host, held);
        }
    }
    host.idle.wait(held, [&host, upTo] { return host.finished >= upTo; });
}

bool FinishTransfer(HostState& host, UsbTransferObject* transfer, DWORD bytes, DWORD usbError, bool wakeNow) {
    transfer->complete = true;
    transfer->bytesTransferred = bytes;
    transfer->usbError = usbError;
    CaptureCompletion(transfer->id, transfer->in ? transfer->buffer : nullptr, bytes, usbError);
    if (transfer->routine == nullptr) {
        transfer->completed.notify_all();
        return false;
    }
    transfer->routineState = RoutineState::queued;
    host.completions.Push(transfer);
    ++host.queued;
    if (usb_bus::HostWorkOnCallingThread() && ceplatform::ThreadSettleRoutine() != nullptr) {
        return false;  // the routine runs at this thread's next settle, or the unplug's
    }
    if (wakeNow) {
        host.work.notify_one();
        return false;
    }
    return true;
}

USB_TRANSFER IssueTransfer(UsbDeviceObject* device, UsbPipeObject* pipe, const usb_bus::TransferRequest& shape,
                           LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, LPVOID buffer) {
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    usb_bus::TransferRequest request = shape;
    if (pipe != nullptr) {
        if (!PipeTargetLocked(host, pipe, &request)) {
            return nullptr;
        }
        device = pipe->device;
    }
    if (!IsLiveDevice(host, device) || !device->plugged) {
        return nullptr;
    }
    UsbTransferObject* transfer = host.transfers.Take(++host.lastSerial);
    if (transfer == nullptr) {
        return nullptr;
    }
    transfer->device = device;
    transfer->pipe = pipe;
    transfer->routine = routine;
    transfer->parameter = parameter;
    transfer->in = shape.in;
    transfer->flags = shape.flags;
    transfer->buffer = static_cast<BYTE*>(buffer);
    transfer->length = shape.length;
    ++device->references;

    request.id = transfer->id;
    request.outData = shape.in ? nullptr : transfer->buffer;
    CaptureSubmission(device, request);  // under the lock: recorded before anything can end it
    ++device->activeCalls;
    held.unlock();

    InlineResult result;
    result.transfer = transfer;
    result.id = transfer->id;
    InlineResult* const outer = submitting;
    submitting = &result;
    const bool accepted = device->model->Submit(request);
    submitting = outer;

    held.lock();
    if (--device->activeCalls == 0) {
        host.idle.notify_all();
    }
    if (!accepted) {
        ReleaseTransfer(host, held, transfer);
        return nullptr;
    }
    bool wakeCompletionThread = false;
    if (result.done && result.transfer != nullptr) {
        wakeCompletionThread = ApplyInlineResult(host, result);
    }
    if (routine == nullptr && !transfer->complete) {
        ceplatform::SendHeldWakes();
        transfer->completed.wait(held, [transfer] { return transfer->complete; });
    }
    held.unlock();
    if (wakeCompletionThread) {
        host.work.notify_one();
    }
    return transfer;
}

BOOL HostIsTransferComplete(USB_TRANSFER handle) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    const UsbTransferObject* transfer = host.transfers.Open(handle);
    return transfer != nullptr && transfer->complete ? TRUE : FALSE;
}

BOOL HostGetTransferStatus(USB_TRANSFER handle, LPDWORD bytesTransferred, LPDWORD usbError) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    const UsbTransferObject* transfer = host.transfers.Open(handle);
    if (transfer == nullptr) {
        return FALSE;
    }
    const bool done = transfer->complete;
    if (bytesTransferred != nullptr) {
        *bytesTransferred = done ? transfer->bytesTransferred : 0;
    }
    if (usbError != nullptr) {
        *usbError = done ? transfer->usbError : USB_NOT_COMPLETE_ERROR;
    }
    return done ? TRUE : FALSE;
}

BOOL HostCloseTransfer(USB_TRANSFER handle) {
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    UsbTransferObject* transfer = host.transfers.Open(handle);
    if (transfer == nullptr || transfer->closeRequested) {
        return FALSE;
    }
    UsbDeviceObject* const device = transfer->device;
    const usb_bus::TransferId id = transfer->id;
    const bool cancelled = !transfer->complete && device->plugged;
    if (cancelled) {
        ++device->activeCalls;  // keeps Unplug from ending before the model hears of it
    }
    ReleaseTransfer(host, held, transfer);
    if (cancelled) {
        TellModelCancelled(host, held, device, {id});
        if (--device->activeCalls == 0) {
            host.idle.notify_all();
        }
    }
    return TRUE;
}

namespace usb_bus {

// A completion of the transfer this thread is submitting is held for the issue to apply; any
// other completion first applies a held one, so routines queue in the order the model completed
// their transfers. The completion thread is woken after the lock is released, so that it does not
// wake only to wait for the lock.
bool CompleteTransfer(TransferId id, const BYTE* data, DWORD length, DWORD usbError) {
    InlineResult* const mine = submitting;
    if (mine != nullptr && mine->id == id) {
        if (mine->done) {
            return false;
        }
        mine->bytes = MovedBytes(mine->transfer, data, length, &usbError);
        mine->usbError = usbError;
        mine->done = true;
        return true;
    }
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    bool wake = false;
    if (mine != nullptr && mine->done && mine->transfer != nullptr) {
        wake = ApplyInlineResult(host, *mine);
    }
    UsbTransferObject* transfer = host.transfers.Pending(id);
    if (transfer != nullptr) {
        const DWORD moved = MovedBytes(transfer, data, length, &usbError);
        wake = FinishTransfer(host, transfer, moved, usbError, false) || wake;
    }
    held.unlock();
    if (wake) {
        host.work.notify_one();
    }
    return transfer != nullptr;
}

bool IsTransferPending(TransferId id) {
    InlineResult* const mine = submitting;
    if (mine != nullptr && mine->id == id && mine->done) {
        return false;
    }
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return host.transfers.Pending(id) != nullptr;
}

long OpenTransferCount() {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return host.transfers.OpenCount();
}

}  // namespace usb_bus
