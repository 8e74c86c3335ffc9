/*
 * Stands on the bus in place of the reader it wraps and sorts the transfers by type: interrupt
 * transfers are parked for the test, the rest go on to the reader. Driver threads enter through
 * Submit while the test calls the other methods, so lock_ guards the lists and the hold settings.
 * pending_ shrinks as transfers are completed, whereas issued_ keeps the whole history for the
 * counts and the thread list. Each new interrupt transfer signals changed_, on which a held bulk
 * command waits.
 */
#include "interrupt_tap.h"

#include <algorithm>
#include <chrono>

namespace {

const size_t kSlotOffset = 5;  // bSlot in a CCID command header

}  // namespace

InterruptTap::InterruptTap(const SimReaderConfig& config) : reader_(config) {
    layout_ = reader_.Layout();
}

InterruptTap::~InterruptTap() {
    // The bus was given a pointer to this object, so it must be unplugged before the members go.
    Unplug();
}

USB_HANDLE InterruptTap::Plug() {
    device_ = usb_bus::Plug(this);
    return device_;
}

void InterruptTap::Unplug() {
    // Makes a second call do nothing, as when the destructor follows an explicit Unplug.
    if (device_ != nullptr) {
        usb_bus::Unplug(device_);
        device_ = nullptr;
    }
}

// A later call replaces an earlier hold. The count covers every interface since construction, so
// transfers issued before this call are included.
void InterruptTap::HoldSlotUntilInterrupts(BYTE slot, size_t count) {
    std::lock_guard<std::mutex> held(lock_);
    holding_ = true;
    heldSlot_ = slot;
    releaseAfter_ = count;
}

size_t InterruptTap::PendingInterrupts(BYTE interfaceNumber) {
    std::lock_guard<std::mutex> held(lock_);
    return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), [interfaceNumber](const Pending& p) {
        // A transfer the driver has closed stays in pending_ until CompleteFirst meets it, so the
        // bus is asked as well.
        return p.interfaceNumber == interfaceNumber && usb_bus::IsTransferPending(p.id);
    }));
}

size_t InterruptTap::IssuedInterrupts(BYTE interfaceNumber) {
    std::lock_guard<std::mutex> held(lock_);
    return static_cast<size_t>(std::count_if(issued_.begin(), issued_.end(), [interfaceNumber](const Pending& p) {
        return p.interfaceNumber == interfaceNumber;
    }));
}

size_t InterruptTap::IssuedBy(DWORD threadId) {
    std::lock_guard<std::mutex> held(lock_);
    return static_cast<size_t>(
        std::count_if(issued_.begin(), issued_.end(), [threadId](const Pending& p) { return p.threadId == threadId; }));
}

std::vector<DWORD> InterruptTap::InterruptThreads() {
    std::lock_guard<std::mutex> held(lock_);
    std::vector<DWORD> threads;
    for (const Pending& p : issued_) {
        if (std::find(threads.begin(), threads.end(), p.threadId) == threads.end()) {
            threads.push_back(p.threadId);
        }
    }
    return threads;
}

bool InterruptTap::Notify(BYTE interfaceNumber, const std::vector<BYTE>& message) {
    return CompleteFirst(message, false, interfaceNumber);
}

bool InterruptTap::NotifyThread(DWORD threadId, const std::vector<BYTE>& message) {
    return CompleteFirst(message, true, threadId);
}

// Drops each matching entry it tries, oldest first, until the bus accepts a completion. If the
// first of two was closed meanwhile, the second gets the message; false means that none was left
// to take it.
bool InterruptTap::CompleteFirst(const std::vector<BYTE>& message, bool byThread, DWORD key) {
    std::lock_guard<std::mutex> held(lock_);
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        const bool matches = byThread ? entry->threadId == key : entry->interfaceNumber == key;
        if (!matches) {
            ++entry;
            continue;
        }
        const usb_bus::TransferId id = entry->id;
        entry = pending_.erase(entry);
        if (usb_bus::CompleteTransfer(id, message.data(), static_cast<DWORD>(message.size()), USB_NO_ERROR)) {
            return true;
        }
    }
    return false;
}

BYTE InterruptTap::InterfaceOf(BYTE endpointAddress) {
    for (const usb_bus::InterfaceLayout& usbInterface : layout_.interfaces) {
        for (const usb_bus::EndpointLayout& endpoint : usbInterface.endpoints) {
            if (endpoint.descriptor.bEndpointAddress == endpointAddress) {
                return usbInterface.descriptor.bInterfaceNumber;
            }
        }
    }
    return 0xFF;
}

usb_bus::DeviceLayout InterruptTap::Layout() {
    return layout_;
}

bool InterruptTap::Submit(const usb_bus::TransferRequest& request) {
    if (request.endpointType == USB_ENDPOINT_TYPE_INTERRUPT) {
        std::lock_guard<std::mutex> held(lock_);
        const Pending transfer = {request.id, InterfaceOf(request.endpointAddress), GetCurrentThreadId()};
        pending_.push_back(transfer);
        issued_.push_back(transfer);
        changed_.notify_all();
        return true;
    }
    // The length check keeps the read of byte 5 inside the message.
    if (request.endpointType == USB_ENDPOINT_TYPE_BULK && !request.in && request.length > kSlotOffset) {
        std::unique_lock<std::mutex> held(lock_);
        if (holding_ && request.outData[kSlotOffset] == heldSlot_) {
            // The wait releases lock_, which lets other threads add their interrupt transfers. It
            // ends at once if enough were issued already, and after ten seconds the command goes
            // on regardless.
            changed_.wait_for(held, std::chrono::seconds(10), [this] { return issued_.size() >= releaseAfter_; });
            // Later commands for the slot pass without waiting.
            holding_ = false;
        }
    }
    // Runs with lock_ released, so the reader's work does not block the test's calls.
    return reader_.Submit(request);
}
