// Inner state of the emulated USB host driver: devices, pipes and transfers and the completion
// thread (the client registrations are in the registry). One process-wide instance, guarded by
// one lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "usb_bus.h"

struct DeviceNotification {
    LPDEVICE_NOTIFY_ROUTINE routine;
    LPVOID parameter;
};

// A plugged (or unplugged but still referenced) device. It lives while the bus holds it or any
// pipe or transfer still refers to it, so a client's late close never touches freed memory.
struct UsbDeviceObject {
    usb_bus::DeviceModel* model = nullptr;
    bool plugged = false;
    long references = 0;   // 1 while plugged, plus one per open pipe and per open transfer
    long activeCalls = 0;  // calls into the model in progress

    // What lpGetDeviceInfo hands out; the vectors below hold the memory it points into.
    USB_DEVICE info{};
    std::vector<USB_INTERFACE> interfaces;
    std::vector<std::vector<USB_ENDPOINT>> endpoints;  // one list per interface
    std::vector<std::vector<BYTE>> extendedBytes;      // class-specific descriptor storage

    std::vector<DeviceNotification> notifications;
};

struct UsbPipeObject {
    UsbDeviceObject* device = nullptr;
    USB_ENDPOINT_DESCRIPTOR endpoint{};
};

enum class RoutineState { none, queued, running, done };

// A transfer record. Records come from the host's pool and go back to it when closed; the
// condition variable and the pool links stay with the record for its whole life.
struct UsbTransferObject {
    usb_bus::TransferId id = 0;
    UsbDeviceObject* device = nullptr;
    UsbPipeObject* pipe = nullptr;  // NULL on the default control pipe
    LPTRANSFER_NOTIFY_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;
    bool in = false;
    DWORD flags = 0;
    BYTE* buffer = nullptr;
    DWORD length = 0;

    bool complete = false;
    DWORD bytesTransferred = 0;
    DWORD usbError = USB_NOT_COMPLETE_ERROR;
    RoutineState routineState = RoutineState::none;
    bool closeRequested = false;  // closed from inside its own completion routine
    std::thread::id routineThread;  // the thread running the routine, while it runs
    std::condition_variable completed;  // a caller that issued without a routine waits here

    // Pool bookkeeping.
    bool open = false;  // issued and not yet closed
    uint32_t poolIndex = 0;
    UsbTransferObject* nextFree = nullptr;
    // Links in the completion queue while routineState is queued.
    UsbTransferObject* queueNext = nullptr;
    UsbTransferObject* queuePrev = nullptr;
};

// Every transfer record the host has: records are taken at issue and given back at close, so a
// transfer costs no heap once the pool has grown to the number open at one time. A transfer id
// carries its record's index below a serial number that never repeats, so a stale id finds
// nothing.
class TransferPool {
public:
    // A record for a new transfer, its id set; NULL when the heap is exhausted.
    UsbTransferObject* Take(usb_bus::TransferId serial);
    void Give(UsbTransferObject* transfer);
    // The open record behind a handle a client passed, or NULL.
    UsbTransferObject* Open(USB_TRANSFER handle) const;
    // The open, not yet complete record with this id, or NULL.
    UsbTransferObject* Pending(usb_bus::TransferId id) const;
    long OpenCount() const { return openCount_; }
    template <class Visit>
    void ForEachOpen(Visit visit) {
        for (auto& block : blocks_) {
            for (size_t i = 0; i < kBlockRecords; ++i) {
                if (block[i].open) {
                    visit(&block[i]);
                }
            }
        }
    }

private:
    static constexpr size_t kBlockRecords = 64;
    static constexpr unsigned kIndexBits = 24;
    std::vector<std::unique_ptr<UsbTransferObject[]>> blocks_;
    // Free records, taken from the front and given back at the end, so that a record is reused
    // as late as possible and a stale handle seldom meets a newer transfer.
    UsbTransferObject* free_ = nullptr;
    UsbTransferObject* freeTail_ = nullptr;
    long openCount_ = 0;
};

// Completion routines waiting for the host-driver thread, oldest first.
class CompletionQueue {
public:
    bool Empty() const { return head_ == nullptr; }
    void Push(UsbTransferObject* transfer);
    UsbTransferObject* Pop();
    void Remove(UsbTransferObject* transfer);

private:
    UsbTransferObject* head_ = nullptr;
    UsbTransferObject* tail_ = nullptr;
};

struct HostState {
    std::mutex lock;
    std::condition_variable idle;  // a model call ended, or a completion routine ended
    std::condition_variable work;  // the completion thread has something to run

    std::unordered_set<UsbDeviceObject*> devices;
    std::unordered_set<UsbPipeObject*> pipes;
    TransferPool transfers;
    usb_bus::TransferId lastSerial = 0;
    long pluggedDevices = 0;

    // Completion routines run in this order on one host-driver thread. `queued` counts every
    // routine ever queued and `finished` every one that ran or was withdrawn, so a waiter can
    // tell when everything queued before a moment has been dealt with.
    CompletionQueue completions;
    uint64_t queued = 0;
    uint64_t finished = 0;
    std::thread::id completionThread;
    bool completionThreadStarted = false;
    bool completionThreadAsleep = false;
};

// The one host driver of the process. Never destroyed: the completion thread may still wait on
// it while the process exits.
HostState& Host();

// ---- Shared steps (the caller holds Host().lock) -------------------------------------------------
bool IsLiveDevice(HostState& host, UsbDeviceObject* device);
void ReleaseDeviceReference(HostState& host, UsbDeviceObject* device);
// Marks a pending transfer complete and hands it to its routine or to its waiting issuer. Answers
// whether the completion thread must be woken (a routine was queued while it sleeps); a caller
// that passes wakeNow false wakes it itself once it drops the lock.
bool FinishTransfer(HostState& host, UsbTransferObject* transfer, DWORD bytes, DWORD usbError, bool wakeNow = true);
// Every pending transfer that `match` picks ends with `usbError`.
template <class Match>
void FinishPendingTransfers(HostState& host, DWORD usbError, Match match) {
    host.transfers.ForEachOpen([&](UsbTransferObject* transfer) {
        if (!transfer->complete && match(transfer)) {
            FinishTransfer(host, transfer, 0, usbError);
        }
    });
}
// Issues a transfer to the device's model; returns NULL when the device is gone or refuses it. A
// transfer on a pipe (pipe not NULL, device NULL) goes to the pipe's device and endpoint, once the
// pipe is found open and of the endpoint type and direction that `shape` asks for; without a pipe
// it goes to `device` on the default control pipe.
USB_TRANSFER IssueTransfer(UsbDeviceObject* device, UsbPipeObject* pipe, const usb_bus::TransferRequest& shape,
                           LPTRANSFER_NOTIFY_ROUTINE routine, LPVOID parameter, LPVOID buffer);
// Tells the device's model that these transfers, pending until now, were cancelled by a close.
// Called with the lock held and `device` plugged; the lock is dropped around the calls, which
// count as calls into the model, so Unplug waits for them.
void TellModelCancelled(HostState& host, std::unique_lock<std::mutex>& held, UsbDeviceObject* device,
                        const std::vector<usb_bus::TransferId>& cancelled);
void StartCompletionThread(HostState& host);
// Waits until every routine queued so far has run (or been withdrawn).
void DrainCompletions(HostState& host, std::unique_lock<std::mutex>& held);

// Transfer operations of the function table.
BOOL HostIsTransferComplete(USB_TRANSFER transfer);
BOOL HostGetTransferStatus(USB_TRANSFER transfer, LPDWORD bytesTransferred, LPDWORD usbError);
BOOL HostCloseTransfer(USB_TRANSFER transfer);
