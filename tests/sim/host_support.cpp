/*
 * Plays the USB host for the tests: it opens the bulk and interrupt pipes of one interface and
 * exchanges CCID messages over them. A command built by CcidCommand goes through SendMessage,
 * which cuts it into pieces for BulkOut; ReadMessage joins BulkIn pieces until the length in the
 * 10-byte header is met. BulkIn and Interrupt share WaitIn, which blocks on a Signal raised by the
 * completion routine. StartBulkIn and StartInterrupt do not wait, and leave the transfer to the
 * caller.
 */
#include "host_support.h"

#include <chrono>

namespace {

constexpr DWORD kPiece = 64;
constexpr size_t kHeader = 10;
// An answer may be shorter than the buffer offered for it, which must not count as an error.
constexpr DWORD kInFlags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
// A safety net only: every completion comes at once unless a fault holds it back, and the tests
// that hold one back never wait for it.
constexpr std::chrono::seconds kSafetyLimit(10);

// The flag is needed besides the condition variable: a completion that comes before Wait would
// otherwise be missed and the wait run to its limit.
struct Signal {
    std::mutex lock;
    std::condition_variable raised;
    bool set = false;

    static DWORD Raise(LPVOID parameter) {
        auto* signal = static_cast<Signal*>(parameter);
        {
            std::lock_guard<std::mutex> held(signal->lock);
            signal->set = true;
        }
        signal->raised.notify_all();
        return 0;
    }
    bool Wait() {
        std::unique_lock<std::mutex> held(lock);
        return raised.wait_for(held, kSafetyLimit, [this] { return set; });
    }
};

// Opens the first endpoint of the given type and direction; the result is null when the interface
// is null or has no such endpoint.
USB_PIPE OpenEndpoint(USB_HANDLE device, LPCUSB_FUNCS usb, LPCUSB_INTERFACE usbInterface, BYTE type, bool in) {
    for (BYTE i = 0; usbInterface != nullptr && i < usbInterface->Descriptor.bNumEndpoints; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& endpoint = usbInterface->lpEndpoints[i].Descriptor;
        const bool endpointIn = (endpoint.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
        if ((endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK) == type && endpointIn == in) {
            return usb->lpOpenPipe(device, &endpoint);
        }
    }
    return nullptr;
}

DWORD IgnoreCompletion(LPVOID) {
    return 0;
}

}  // namespace

TestHost::TestHost(USB_HANDLE device, BYTE interfaceNumber) : usb_(usb_bus::Functions()) {
    LPCUSB_INTERFACE usbInterface = usb_->lpFindInterface(usb_->lpGetDeviceInfo(device), interfaceNumber, 0);
    bulkOut_ = OpenEndpoint(device, usb_, usbInterface, USB_ENDPOINT_TYPE_BULK, false);
    bulkIn_ = OpenEndpoint(device, usb_, usbInterface, USB_ENDPOINT_TYPE_BULK, true);
    interrupt_ = OpenEndpoint(device, usb_, usbInterface, USB_ENDPOINT_TYPE_INTERRUPT, true);
}

TestHost::~TestHost() {
    // A pipe is null when the interface lacks that endpoint.
    for (USB_PIPE pipe : {bulkOut_, bulkIn_, interrupt_}) {
        if (pipe != nullptr) {
            usb_->lpClosePipe(pipe);
        }
    }
}

DWORD TestHost::BulkOut(const std::vector<BYTE>& piece, DWORD* usbError) {
    std::vector<BYTE> buffer = piece;
    USB_TRANSFER transfer = usb_->lpIssueBulkTransfer(bulkOut_, nullptr, nullptr, USB_OUT_TRANSFER,
                                                      static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    if (transfer == nullptr) {
        // usbError is not written on this path, so a caller that reads it must set it first.
        return 0;
    }
    DWORD moved = 0;
    DWORD error = USB_NOT_COMPLETE_ERROR;
    usb_->lpGetTransferStatus(transfer, &moved, &error);
    usb_->lpCloseTransfer(transfer);
    if (usbError != nullptr) {
        *usbError = error;
    }
    return moved;
}

// A message of 74 bytes goes as 64 and 10. One of 128 goes as two full pieces with no empty piece
// after them.
void TestHost::SendMessage(const std::vector<BYTE>& message) {
    for (size_t offset = 0; offset < message.size(); offset += kPiece) {
        const size_t end = std::min(message.size(), offset + kPiece);
        BulkOut(std::vector<BYTE>(message.begin() + offset, message.begin() + end));
    }
}

InResult TestHost::WaitIn(USB_PIPE pipe, bool interrupt, DWORD length) {
    InResult result;
    Signal signal;
    // Sized before the transfer is issued, because the transfer writes into this storage; it is
    // cut to the moved count after the transfer is closed.
    result.data.resize(length);
    USB_TRANSFER transfer =
        interrupt ? usb_->lpIssueInterruptTransfer(pipe, Signal::Raise, &signal, kInFlags, length, result.data.data(), 0)
                  : usb_->lpIssueBulkTransfer(pipe, Signal::Raise, &signal, kInFlags, length, result.data.data(), 0);
    if (transfer == nullptr) {
        result.data.clear();
        return result;
    }
    result.completed = signal.Wait();
    DWORD moved = 0;
    usb_->lpGetTransferStatus(transfer, &moved, &result.usbError);
    usb_->lpCloseTransfer(transfer);
    result.data.resize(result.completed ? moved : 0);
    return result;
}

InResult TestHost::BulkIn(DWORD length) {
    return WaitIn(bulkIn_, false, length);
}

InResult TestHost::Interrupt(DWORD length) {
    return WaitIn(interrupt_, true, length);
}

std::vector<BYTE> TestHost::ReadMessage() {
    std::vector<BYTE> message;
    // The header must be complete before its length counts. An answer with 100 payload bytes needs
    // 110 in all, which is 64 and then 46 if a piece holds 64.
    while (message.size() < kHeader || message.size() < kHeader + AnswerLength(message)) {
        InResult piece = BulkIn();
        if (!piece.completed || piece.usbError != USB_NO_ERROR) {
            // What has come so far is returned, so the caller may get part of a message or
            // nothing.
            break;
        }
        message.insert(message.end(), piece.data.begin(), piece.data.end());
    }
    return message;
}

// The buffer must outlive the transfer, and the caller has to close the handle returned.
USB_TRANSFER TestHost::StartBulkIn(BYTE* buffer, DWORD length) {
    return usb_->lpIssueBulkTransfer(bulkIn_, IgnoreCompletion, nullptr, kInFlags, length, buffer, 0);
}

USB_TRANSFER TestHost::StartInterrupt(BYTE* buffer, DWORD length) {
    return usb_->lpIssueInterruptTransfer(interrupt_, IgnoreCompletion, nullptr, kInFlags, length, buffer, 0);
}

std::vector<BYTE> CcidCommand(BYTE type, BYTE slot, BYTE sequence, const std::vector<BYTE>& payload, BYTE byte7,
                              BYTE byte8, BYTE byte9) {
    const DWORD length = static_cast<DWORD>(payload.size());
    std::vector<BYTE> message(kHeader + payload.size());
    message[0] = type;
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a length of 300 is 012C and goes as 2C 01 00 00.
        message[1 + i] = static_cast<BYTE>(length >> (8 * i));
    }
    message[5] = slot;
    message[6] = sequence;
    message[7] = byte7;
    message[8] = byte8;
    message[9] = byte9;
    std::copy(payload.begin(), payload.end(), message.begin() + kHeader);
    return message;
}

DWORD AnswerLength(const std::vector<BYTE>& message) {
    if (message.size() < 5) {
        return 0;
    }
    // The cast keeps the top byte out of the sign bit of an int; the lower three cannot reach it.
    return message[1] | (message[2] << 8) | (message[3] << 16) | (static_cast<DWORD>(message[4]) << 24);
}

std::vector<BYTE> AnswerPayload(const std::vector<BYTE>& message) {
    // Takes all that follows the header without looking at the length field, so surplus bytes stay
    // visible to the test.
    return message.size() <= kHeader ? std::vector<BYTE>() : std::vector<BYTE>(message.begin() + kHeader, message.end());
}

std::vector<BYTE> Bytes(size_t count, BYTE first) {
    std::vector<BYTE> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // Wraps after FF: Bytes(3, 0xFF) is FF 00 01.
        bytes[i] = static_cast<BYTE>(first + i);
    }
    return bytes;
}
