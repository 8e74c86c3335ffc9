/*
 * Drives a simulated reader from the client side of the USB function table. A host opens three
 * pipes from one interface, sends messages in pieces, and turns completion callbacks into blocking
 * waits, from which whole CCID answers are gathered. The fixture owns both the reader and the
 * host: the reader must be plugged before the host can open pipes, and the host must be gone
 * before the reader is destroyed.
 */
#include "sim_usb_host.h"

#include <chrono>

#include "ccid_message.h"

namespace {

constexpr DWORD kPiece = 64;
constexpr DWORD kInFlags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
// A safety net only: every completion comes at once unless a fault holds it back, and the tests
// that hold one back never wait for it.
constexpr std::chrono::seconds kSafetyLimit(10);

// Bridges a completion routine to a waiting test thread. The transfer holds a plain pointer to it,
// so it must outlive the transfer.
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
        // The predicate lets a completion that came before the wait count, and ignores spurious
        // wake-ups. The result is false only when the limit passes with the flag still unset.
        return raised.wait_for(held, kSafetyLimit, [this] { return set; });
    }
};

// Opens the first endpoint with the wanted type and direction. A null interface skips the loop, so
// it gives a null pipe just as a missing endpoint does, and HasPipes then reports false.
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

// Passing a routine, even an empty one, makes the issuing call return without waiting for the
// transfer.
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
    for (USB_PIPE pipe : {bulkOut_, bulkIn_, interrupt_}) {
        if (pipe != nullptr) {
            usb_->lpClosePipe(pipe);
        }
    }
}

DWORD TestHost::BulkOut(const std::vector<BYTE>& piece, DWORD* usbError) {
    std::vector<BYTE> buffer = piece;
    // Without a completion routine the call returns once the transfer is over, so the status can
    // be read at once and the local buffer need not live longer.
    USB_TRANSFER transfer = usb_->lpIssueBulkTransfer(bulkOut_, nullptr, nullptr, USB_OUT_TRANSFER,
                                                      static_cast<DWORD>(buffer.size()), buffer.data(), 0);
    if (transfer == nullptr) {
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

void TestHost::SendMessage(const std::vector<BYTE>& message) {
    // A 150-byte message goes out as 64, 64 and 22 bytes. One of 128 bytes goes as two full pieces
    // with no empty one after them, and an empty message sends nothing.
    for (size_t offset = 0; offset < message.size(); offset += kPiece) {
        const size_t end = std::min(message.size(), offset + kPiece);
        BulkOut(std::vector<BYTE>(message.begin() + offset, message.begin() + end));
    }
}

InResult TestHost::WaitIn(USB_PIPE pipe, bool interrupt, DWORD length) {
    InResult result;
    Signal signal;
    // The transfer writes straight into this vector, so it gets its full length first and is cut
    // to the bytes moved only after the transfer is closed.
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
    // The size test comes first, so the length field is read only once the header is complete.
    // With the 10-byte CCID header and a dwLength of 100, the loop ends at 110 bytes, after pieces
    // of 64 and 46.
    while (message.size() < kCcidHeaderSize || message.size() < kCcidHeaderSize + AnswerLength(message)) {
        InResult piece = BulkIn();
        // A timeout or USB error ends the gathering, and the caller gets what came before it,
        // possibly nothing.
        if (!piece.completed || piece.usbError != USB_NO_ERROR) {
            break;
        }
        message.insert(message.end(), piece.data.begin(), piece.data.end());
    }
    return message;
}

// The caller's buffer is handed over directly, so it must stay valid until the transfer is closed.
USB_TRANSFER TestHost::StartBulkIn(BYTE* buffer, DWORD length) {
    return usb_->lpIssueBulkTransfer(bulkIn_, IgnoreCompletion, nullptr, kInFlags, length, buffer, 0);
}

USB_TRANSFER TestHost::StartInterrupt(BYTE* buffer, DWORD length) {
    return usb_->lpIssueInterruptTransfer(interrupt_, IgnoreCompletion, nullptr, kInFlags, length, buffer, 0);
}

void SimReaderTest::PlugReader(const SimReaderConfig& config, std::shared_ptr<SimCard> card,
                               std::shared_ptr<SimSlotProtocol> protocol) {
    // The card and protocol are put in place before Plug, so the host never meets the reader
    // without them.
    reader = std::make_unique<SimCcidReader>(config);
    reader->InsertCard(0, std::move(card));
    if (protocol != nullptr) {
        reader->SetSlotProtocol(0, std::move(protocol));
    }
    host = std::make_unique<TestHost>(reader->Plug());
    ASSERT_TRUE(host->HasPipes());
}

void SimReaderTest::TearDown() {
    // The host closes its pipes first, then the reader goes, and only then does the base class
    // count what is left on the bus.
    host.reset();
    reader.reset();
    BusCleanTest::TearDown();
}

std::vector<BYTE> SimReaderTest::Exchange(const std::vector<BYTE>& command) {
    host->SendMessage(command);
    return host->ReadMessage();
}
