// Transfers of the emulated USB host driver: issue, completion by the device model, the
// completion thread that runs client routines, status and close (which cancels).
#include <algorithm>
#include <cstring>

#include "capture.h"
#include "host_state.h"

namespace {

constexpr int kTurnsBeforeSleep = 64;

bool IsLiveTransfer(HostState& host, USB_TRANSFER transfer) {
    return transfer != nullptr && host.transfers.count(transfer) != 0;
}

void DeleteTransfer(HostState& host, UsbTransferObject* transfer) {
    host.transfers.erase(transfer);
    ReleaseDeviceReference(host, transfer->device);
    delete transfer;
}

// Takes a queued routine back out of the completion queue; it will not run.
void WithdrawRoutine(HostState& host, UsbTransferObject* transfer) {
    auto queued = std::find(host.completions.begin(), host.completions.end(), transfer);
    if (queued != host.completions.end()) {
        host.completions.erase(queued);
        ++host.finished;
        host.idle.notify_all();
    }
    transfer->routineState = RoutineState::done;
}

// Close: a pending transfer is cancelled without running its routine, a queued routine is
// withdrawn, and a routine already running is waited for. Once this returns, the client's
// routine never runs again for this transfer, so it may free what the routine touches.
void ReleaseTransfer(HostState& host, std::unique_lock<std::mutex>& held, UsbTransferObject* transfer) {
    if (!transfer->complete) {
        host.pending.erase(transfer->id);
        transfer->complete = true;
        transfer->usbError = USB_CANCELED_ERROR;
        CaptureCompletion(transfer->id, nullptr, 0, USB_CANCELED_ERROR);
    }
    if (transfer->routineState == RoutineState::queued) {
        WithdrawRoutine(host, transfer);
    }
    if (transfer->routineState == RoutineState::running) {
        if (std::this_thread::get_id() == host.completionThread) {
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

void RunCompletions(HostState* host) {
    std::unique_lock<std::mutex> held(host->lock);
    for (;;) {
        host->work.wait(held, [host] { return !host->completions.empty(); });
        UsbTransferObject* transfer = host->completions.front();
        host->completions.pop_front();
        transfer->routineState = RoutineState::running;
        held.unlock();
        transfer->routine(transfer->parameter);
        held.lock();
        transfer->routineState = RoutineState::done;
        ++host->finished;
        if (transfer->closeRequested) {
            DeleteTransfer(*host, transfer);
        }
        host->idle.notify_all();
    }
}

// IN data goes into the client's buffer now, while the transfer is known to be open.
DWORD CopyInData(UsbTransferObject* transfer, const BYTE* data, DWORD length, DWORD* usbError) {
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

}  // namespace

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
    host.idle.wait(held, [&host, upTo] { return host.finished >= upTo; });
}

void FinishTransfer(HostState& host, UsbTransferObject* transfer, DWORD bytes, DWORD usbError, bool wakeNow) {
    host.pending.erase(transfer->id);
    transfer->complete = true;
    transfer->bytesTransferred = bytes;
    transfer->usbError = usbError;
    CaptureCompletion(transfer->id, transfer->in ? transfer->buffer : nullptr, bytes, usbError);
    if (transfer->routine != nullptr) {
        transfer->routineState = RoutineState::queued;
        host.completions.push_back(transfer);
        ++host.queued;
        if (wakeNow) {
            host.work.notify_one();
        }
    } else {
        transfer->completed.notify_all();
    }
}

USB_TRANSFER IssueTransfer(UsbDeviceObject* device, UsbPipeObject* pipe, const usb_bus::TransferRequest& shape,
                           LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, LPVOID buffer) {
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    // Checked again under the lock: the pipe or the device may have gone since the caller looked.
    const bool pipeOpen = pipe == nullptr || (host.pipes.count(pipe) != 0 && pipe->device == device);
    if (!pipeOpen || !IsLiveDevice(host, device) || !device->plugged) {
        return nullptr;
    }
    auto* transfer = new UsbTransferObject;
    transfer->id = ++host.lastId;
    transfer->device = device;
    transfer->pipe = pipe;
    transfer->routine = routine;
    transfer->parameter = parameter;
    transfer->in = shape.in;
    transfer->flags = shape.flags;
    transfer->buffer = static_cast<BYTE*>(buffer);
    transfer->length = shape.length;
    host.transfers.insert(transfer);
    host.pending[transfer->id] = transfer;
    ++device->references;

    usb_bus::TransferRequest request = shape;
    request.id = transfer->id;
    request.outData = shape.in ? nullptr : transfer->buffer;
    CaptureSubmission(device, request);  // under the lock: recorded before anything can end it
    ++device->activeCalls;
    held.unlock();
    const bool accepted = device->model->Submit(request);
    held.lock();
    if (--device->activeCalls == 0) {
        host.idle.notify_all();
    }
    if (!accepted) {
        ReleaseTransfer(host, held, transfer);
        return nullptr;
    }
    if (routine == nullptr) {
        transfer->completed.wait(held, [transfer] { return transfer->complete; });
    }
    return transfer;
}

BOOL HostIsTransferComplete(USB_TRANSFER transfer) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return IsLiveTransfer(host, transfer) && transfer->complete ? TRUE : FALSE;
}

BOOL HostGetTransferStatus(USB_TRANSFER transfer, LPDWORD bytesTransferred, LPDWORD usbError) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    if (!IsLiveTransfer(host, transfer)) {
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

BOOL HostCloseTransfer(USB_TRANSFER transfer) {
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    if (!IsLiveTransfer(host, transfer) || transfer->closeRequested) {
        return FALSE;
    }
    ReleaseTransfer(host, held, transfer);
    return TRUE;
}

namespace usb_bus {

// The completion thread is woken after the lock is released, so that it does not wake only to
// wait for the lock: this is the hot path of every round trip.
bool CompleteTransfer(TransferId id, const BYTE* data, DWORD length, DWORD usbError) {
    HostState& host = Host();
    std::unique_lock<std::mutex> held(host.lock);
    auto found = host.pending.find(id);
    if (found == host.pending.end()) {
        return false;
    }
    UsbTransferObject* transfer = found->second;
    const DWORD moved = transfer->in ? CopyInData(transfer, data, length, &usbError)
                                     : std::min(length, transfer->length);
    FinishTransfer(host, transfer, moved, usbError, false);
    held.unlock();
    host.work.notify_one();
    return true;
}

bool IsTransferPending(TransferId id) {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return host.pending.count(id) != 0;
}

long OpenTransferCount() {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    return static_cast<long>(host.transfers.size());
}

}  // namespace usb_bus
