// The simulated CCID reader as a USB device: descriptors, transfers on its pipes, faults on
// demand, NotifySlotChange on the interrupt pipe, and the record of what went over the bus.
#include <algorithm>

#include "ccid_reader.h"

namespace {

constexpr DWORD kPieceSize = 64;  // no bulk-in transfer carries more
constexpr BYTE kNotifySlotChange = 0x50;
constexpr unsigned kMaxSlots = 4;
constexpr BYTE kStandardDeviceToHost = 0x80;
constexpr BYTE kGetDescriptor = 6;
constexpr BYTE kLanguageListIndex = 0;
constexpr size_t kMaxStringCharacters = 126;  // bLength is one byte

// Drops the oldest records once there are twice `last` of them, so that keeping the latest costs
// no more than one erase per `last` records.
template <typename Record>
void KeepLast(std::vector<Record>& records, size_t last) {
    if (last != 0 && records.size() >= 2 * last) {
        records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(last));
    }
}

size_t PipeIndex(SimPipe pipe) {
    return static_cast<size_t>(pipe);
}

std::vector<BYTE> DeviceDescriptorBytes(const USB_DEVICE_DESCRIPTOR& descriptor) {
    const BYTE* raw = reinterpret_cast<const BYTE*>(&descriptor);
    return std::vector<BYTE>(raw, raw + sizeof(descriptor));
}

template <class Unit>
std::vector<BYTE> StringDescriptor(const Unit* units, size_t count) {
    std::vector<BYTE> bytes;
    bytes.reserve(2 + 2 * count);
    bytes.push_back(static_cast<BYTE>(2 + 2 * count));
    bytes.push_back(USB_STRING_DESCRIPTOR_TYPE);
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<BYTE>(units[i]));
        bytes.push_back(static_cast<BYTE>(units[i] >> 8));
    }
    return bytes;
}

}  // namespace

SimCcidReader::SimCcidReader(SimReaderConfig config) : config_(std::move(config)) {
    config_.slotCount = std::clamp(config_.slotCount, 1u, kMaxSlots);
    slots_.resize(config_.slotCount);
    for (SlotState& slot : slots_) {
        slot.protocol = std::make_shared<SimPassThrough>();
    }
    interfaces_.resize(config_.interfaces.size());
    for (size_t i = 0; i < config_.interfaces.size(); ++i) {
        for (const SimEndpoint& endpoint : config_.interfaces[i].endpoints) {
            const bool in = (endpoint.address & USB_ENDPOINT_DIRECTION_MASK) != 0;
            const BYTE type = endpoint.attributes & USB_ENDPOINT_TYPE_MASK;
            if (type == USB_ENDPOINT_TYPE_BULK) {
                endpoints_[endpoint.address] = {i, in ? SimPipe::bulkIn : SimPipe::bulkOut};
            } else if (type == USB_ENDPOINT_TYPE_INTERRUPT && in) {
                endpoints_[endpoint.address] = {i, SimPipe::interrupt};
            }
        }
    }
}

SimCcidReader::~SimCcidReader() {
    Unplug();
}

USB_HANDLE SimCcidReader::Plug() {
    {
        std::lock_guard<std::mutex> held(lock_);
        if (device_ != nullptr) {
            return device_;
        }
        ResetState();
    }
    USB_HANDLE device = usb_bus::Plug(this);
    std::lock_guard<std::mutex> held(lock_);
    device_ = device;
    return device;
}

// The bus waits for calls into the reader to end, so the lock must not be held around it.
void SimCcidReader::Unplug() {
    USB_HANDLE device = nullptr;
    {
        std::lock_guard<std::mutex> held(lock_);
        device = device_;
    }
    if (device == nullptr) {
        return;
    }
    usb_bus::Unplug(device);
    std::lock_guard<std::mutex> held(lock_);
    device_ = nullptr;
    ResetState();  // without bus power the cards lose theirs
}

USB_HANDLE SimCcidReader::Device() const {
    std::lock_guard<std::mutex> held(lock_);
    return device_;
}

void SimCcidReader::ResetState() {
    for (InterfaceState& state : interfaces_) {
        auto faults = std::move(state.faults);  // queued faults wait for the plug
        state = InterfaceState();
        state.faults = std::move(faults);
    }
    for (SlotState& slot : slots_) {
        if (slot.powered && slot.card) {
            slot.card->Deactivate();
        }
        slot.powered = false;
        slot.chainedCommand.reset();
        slot.chainedAnswer.clear();
    }
}

USB_DEVICE_DESCRIPTOR SimCcidReader::DeviceDescriptor() const {
    USB_DEVICE_DESCRIPTOR device{};
    device.bcdUSB = 0x0200;
    device.bMaxPacketSize0 = 64;
    device.idVendor = config_.vendorId;
    device.idProduct = config_.productId;
    device.bcdDevice = config_.bcdDevice;
    device.iManufacturer = config_.iManufacturer;
    device.iProduct = config_.iProduct;
    device.iSerialNumber = config_.iSerialNumber;
    device.bNumConfigurations = 1;
    return device;
}

usb_bus::DeviceLayout SimCcidReader::Layout() {
    usb_bus::DeviceLayout layout{};
    layout.descriptor = DeviceDescriptor();
    layout.interfaces.reserve(config_.interfaces.size());
    for (const SimInterface& source : config_.interfaces) {
        usb_bus::InterfaceLayout usbInterface{};
        usbInterface.descriptor.bInterfaceNumber = source.interfaceNumber;
        usbInterface.descriptor.bAlternateSetting = source.alternateSetting;
        usbInterface.descriptor.bInterfaceClass = source.interfaceClass;
        usbInterface.descriptor.bInterfaceSubClass = source.interfaceSubClass;
        usbInterface.descriptor.bInterfaceProtocol = source.interfaceProtocol;
        usbInterface.extended = source.rawClassDescriptor ? *source.rawClassDescriptor : source.ccid.Bytes();
        usbInterface.endpoints.reserve(source.endpoints.size());
        for (const SimEndpoint& endpoint : source.endpoints) {
            usb_bus::EndpointLayout entry{};
            entry.descriptor.bEndpointAddress = endpoint.address;
            entry.descriptor.bmAttributes = endpoint.attributes;
            entry.descriptor.wMaxPacketSize = endpoint.maxPacketSize;
            entry.descriptor.bInterval = endpoint.interval;
            usbInterface.endpoints.push_back(entry);
        }
        layout.interfaces.push_back(std::move(usbInterface));
    }
    return layout;
}

bool SimCcidReader::Submit(const usb_bus::TransferRequest& request) {
    if (request.endpointType == USB_ENDPOINT_TYPE_CONTROL) {
        return SubmitControl(request);
    }
    std::lock_guard<std::mutex> held(lock_);
    auto found = endpoints_.find(request.endpointAddress);
    if (found == endpoints_.end()) {
        return false;
    }
    const size_t iface = found->second.interfaceIndex;
    const SimPipe pipe = found->second.pipe;
    DWORD inLimit = request.length;
    if (std::optional<SimTransferFault> fault = TakeFault(iface, pipe)) {
        switch (fault->kind) {
            case SimTransferFaultKind::refused:
                return false;
            case SimTransferFaultKind::neverComplete:
                return true;
            case SimTransferFaultKind::usbError:
                Record(pipe, iface, request.length, 0, fault->usbError);
                usb_bus::CompleteTransfer(request.id, nullptr, 0, fault->usbError);
                return true;
            case SimTransferFaultKind::shortTransfer:
                if (pipe == SimPipe::bulkOut) {
                    // What arrives of a command cut short is useless; the reader starts over.
                    const DWORD moved = std::min(fault->bytes, request.length);
                    interfaces_[iface].command.clear();
                    interfaces_[iface].commandReceived = 0;
                    interfaces_[iface].commandExpected = 0;
                    Record(pipe, iface, request.length, moved, USB_NO_ERROR);
                    usb_bus::CompleteTransfer(request.id, nullptr, moved, USB_NO_ERROR);
                    return true;
                }
                inLimit = std::min(fault->bytes, request.length);
                break;
        }
    }
    if (pipe == SimPipe::bulkOut) {
        return SubmitBulkOut(iface, request);
    }
    InterfaceState& state = interfaces_[iface];
    SimKeptQueue<Waiting>& waiting = pipe == SimPipe::bulkIn ? state.bulkIn : state.interrupt;
    // Transfers the host gave up on (closed after a time-out) are forgotten here.
    waiting.remove_if([](const Waiting& entry) { return !usb_bus::IsTransferPending(entry.id); });
    waiting.push_back({request.id, inLimit});
    if (pipe == SimPipe::bulkIn) {
        ServeBulkIn(iface);
    } else {
        ServeInterrupt(iface);
    }
    return true;
}

// Standard GET_DESCRIPTOR only: the device descriptor and the strings. Anything else stalls.
bool SimCcidReader::SubmitControl(const usb_bus::TransferRequest& request) {
    const BYTE index = request.setup[2];
    const BYTE type = request.setup[3];
    const DWORD asked = request.setup[6] | (request.setup[7] << 8);
    std::vector<BYTE> answer;
    bool known = request.setup[0] == kStandardDeviceToHost && request.setup[1] == kGetDescriptor;
    if (known && type == USB_DEVICE_DESCRIPTOR_TYPE) {
        answer = DeviceDescriptorBytes(DeviceDescriptor());
        answer[0] = sizeof(USB_DEVICE_DESCRIPTOR);
        answer[1] = USB_DEVICE_DESCRIPTOR_TYPE;
    } else if (known && type == USB_STRING_DESCRIPTOR_TYPE && index == kLanguageListIndex) {
        answer = StringDescriptor(config_.languages.data(), config_.languages.size());
    } else if (known && type == USB_STRING_DESCRIPTOR_TYPE && config_.strings.count(index) != 0) {
        const std::u16string& text = config_.strings.at(index);
        answer = StringDescriptor(text.data(), std::min(text.size(), kMaxStringCharacters));
    } else {
        known = false;
    }
    if (!known) {
        usb_bus::CompleteTransfer(request.id, nullptr, 0, USB_STALL_ERROR);
        return true;
    }
    const DWORD length = std::min({static_cast<DWORD>(answer.size()), asked, request.length});
    usb_bus::CompleteTransfer(request.id, answer.data(), length, USB_NO_ERROR);
    return true;
}

bool SimCcidReader::SubmitBulkOut(size_t iface, const usb_bus::TransferRequest& request) {
    Record(SimPipe::bulkOut, iface, request.length, request.length, USB_NO_ERROR);
    ReceiveCommandBytes(iface, request.outData, request.length);
    usb_bus::CompleteTransfer(request.id, nullptr, request.length, USB_NO_ERROR);
    return true;
}

// Each transfer takes at most 64 bytes of the answer in front, and never the start of the next.
void SimCcidReader::ServeBulkIn(size_t iface) {
    InterfaceState& state = interfaces_[iface];
    while (!state.bulkIn.empty() && !state.answers.empty()) {
        const Waiting transfer = state.bulkIn.front();
        state.bulkIn.pop_front();
        const std::vector<BYTE>& answer = state.answers.front();
        const DWORD remaining = static_cast<DWORD>(answer.size() - state.answerOffset);
        const DWORD piece = std::min({remaining, transfer.length, kPieceSize});
        if (!usb_bus::CompleteTransfer(transfer.id, answer.data() + state.answerOffset, piece, USB_NO_ERROR)) {
            continue;  // closed meanwhile: the answer waits for the next transfer
        }
        Record(SimPipe::bulkIn, iface, transfer.length, piece, USB_NO_ERROR);
        state.answerOffset += piece;
        if (state.answerOffset == answer.size()) {
            // A few sent answers keep their storage for the next ones.
            constexpr size_t kSpareAnswers = 4;
            if (state.spareAnswers.size() < kSpareAnswers) {
                state.spareAnswers.push_back(std::move(state.answers.front()));
            }
            state.answers.pop_front();
            state.answerOffset = 0;
        }
    }
}

// RDR_to_PC_NotifySlotChange: two bits per slot, the present bit and the changed bit.
void SimCcidReader::ServeInterrupt(size_t iface) {
    InterfaceState& state = interfaces_[iface];
    while (!state.rawNotifications.empty() && !state.interrupt.empty()) {
        const Waiting transfer = state.interrupt.front();
        state.interrupt.pop_front();
        const std::vector<BYTE>& message = state.rawNotifications.front();
        const DWORD length = std::min(static_cast<DWORD>(message.size()), transfer.length);
        if (!usb_bus::CompleteTransfer(transfer.id, message.data(), length, USB_NO_ERROR)) {
            continue;
        }
        Record(SimPipe::interrupt, iface, transfer.length, length, USB_NO_ERROR);
        RecordMessage(SimPipe::interrupt, iface, message);
        state.rawNotifications.pop_front();
    }
    while (state.notificationPending && !state.interrupt.empty()) {
        const Waiting transfer = state.interrupt.front();
        state.interrupt.pop_front();
        BYTE slotState = state.slotChanges;
        for (BYTE slot : config_.interfaces[iface].slots) {
            if (slot < slots_.size() && slots_[slot].card) {
                slotState |= static_cast<BYTE>(1u << (2 * slot));
            }
        }
        const std::vector<BYTE> message = {kNotifySlotChange, slotState};
        const DWORD length = std::min(static_cast<DWORD>(message.size()), transfer.length);
        if (!usb_bus::CompleteTransfer(transfer.id, message.data(), length, USB_NO_ERROR)) {
            continue;
        }
        Record(SimPipe::interrupt, iface, transfer.length, length, USB_NO_ERROR);
        RecordMessage(SimPipe::interrupt, iface, message);
        state.notificationPending = false;
        state.slotChanges = 0;
    }
}

void SimCcidReader::QueueNotification(BYTE slot) {
    if (device_ == nullptr) {
        return;
    }
    for (size_t i = 0; i < config_.interfaces.size(); ++i) {
        const std::vector<BYTE>& reported = config_.interfaces[i].slots;
        if (std::find(reported.begin(), reported.end(), slot) == reported.end()) {
            continue;
        }
        interfaces_[i].slotChanges |= static_cast<BYTE>(2u << (2 * slot));
        interfaces_[i].notificationPending = true;
        ServeInterrupt(i);
    }
}

void SimCcidReader::InsertCard(BYTE slot, std::shared_ptr<SimCard> card) {
    std::lock_guard<std::mutex> held(lock_);
    if (slot >= slots_.size()) {
        return;
    }
    SlotState& state = slots_[slot];
    if (state.powered && state.card) {
        state.card->Deactivate();
    }
    state.card = std::move(card);
    state.powered = false;
    state.chainedCommand.reset();
    state.chainedAnswer.clear();
    QueueNotification(slot);
}

void SimCcidReader::RemoveCard(BYTE slot) {
    InsertCard(slot, nullptr);
}

bool SimCcidReader::CardPowered(BYTE slot) const {
    std::lock_guard<std::mutex> held(lock_);
    return slot < slots_.size() && slots_[slot].powered;
}

void SimCcidReader::SetSlotProtocol(BYTE slot, std::shared_ptr<SimSlotProtocol> protocol) {
    std::lock_guard<std::mutex> held(lock_);
    if (slot < slots_.size() && protocol) {
        slots_[slot].protocol = std::move(protocol);
    }
}

void SimCcidReader::SetEscapeHandler(SimEscapeHandler handler) {
    std::lock_guard<std::mutex> held(lock_);
    escape_ = std::move(handler);
}

void SimCcidReader::FaultNextTransfer(SimPipe pipe, SimTransferFault fault, BYTE interfaceIndex, std::string label) {
    std::lock_guard<std::mutex> held(lock_);
    if (interfaceIndex < interfaces_.size()) {
        interfaces_[interfaceIndex].faults[PipeIndex(pipe)].push_back({fault, std::move(label)});
    }
}

std::optional<SimTransferFault> SimCcidReader::TakeFault(size_t iface, SimPipe pipe) {
    SimKeptQueue<Labelled<SimTransferFault>>& faults = interfaces_[iface].faults[PipeIndex(pipe)];
    if (faults.empty()) {
        return std::nullopt;
    }
    SimTransferFault fault = faults.front().fault;
    ReportStrike(faults.front().label);
    faults.pop_front();
    return fault;
}

void SimCcidReader::FaultNextAnswer(SimAnswerFault fault, std::string label) {
    std::lock_guard<std::mutex> held(lock_);
    answerFaults_.push_back({std::move(fault), std::move(label)});
}

void SimCcidReader::FaultAtMessage(SimMessageFault fault) {
    std::lock_guard<std::mutex> held(lock_);
    armed_.push_back(std::move(fault));
}

uint64_t SimCcidReader::MessagesReceived(std::optional<BYTE> slot) const {
    std::lock_guard<std::mutex> held(lock_);
    if (!slot) {
        return lastCommand_.number;
    }
    auto found = slotMessages_.find(*slot);
    return found != slotMessages_.end() ? found->second : 0;
}

void SimCcidReader::SetFaultObserver(SimFaultObserver observer) {
    std::lock_guard<std::mutex> held(lock_);
    faultObserver_ = std::move(observer);
}

void SimCcidReader::QueueRawNotification(std::vector<BYTE> bytes, BYTE interfaceIndex) {
    std::lock_guard<std::mutex> held(lock_);
    if (interfaceIndex >= interfaces_.size()) {
        return;
    }
    interfaces_[interfaceIndex].rawNotifications.push_back(std::move(bytes));
    ServeInterrupt(interfaceIndex);
}

bool SimCcidReader::SendTimeExtension(BYTE interfaceIndex) {
    std::lock_guard<std::mutex> held(lock_);
    if (interfaceIndex >= interfaces_.size() || !interfaces_[interfaceIndex].heldAnswer) {
        return false;
    }
    InterfaceState& state = interfaces_[interfaceIndex];
    RecordMessage(SimPipe::bulkIn, interfaceIndex, state.heldInterim);
    state.answers.push_back(state.heldInterim);
    ServeBulkIn(interfaceIndex);
    return true;
}

bool SimCcidReader::ReleaseHeldAnswer(BYTE interfaceIndex) {
    std::lock_guard<std::mutex> held(lock_);
    if (interfaceIndex >= interfaces_.size() || !interfaces_[interfaceIndex].heldAnswer) {
        return false;
    }
    InterfaceState& state = interfaces_[interfaceIndex];
    RecordMessage(SimPipe::bulkIn, interfaceIndex, *state.heldAnswer);
    state.answers.push_back(std::move(*state.heldAnswer));
    state.heldAnswer.reset();
    ServeBulkIn(interfaceIndex);
    return true;
}

void SimCcidReader::QueueRawAnswer(std::vector<BYTE> bytes, BYTE interfaceIndex) {
    std::lock_guard<std::mutex> held(lock_);
    if (interfaceIndex >= interfaces_.size() || bytes.empty()) {
        return;
    }
    RecordMessage(SimPipe::bulkIn, interfaceIndex, bytes);
    interfaces_[interfaceIndex].answers.push_back(std::move(bytes));
    ServeBulkIn(interfaceIndex);
}

void SimCcidReader::Record(SimPipe pipe, size_t iface, DWORD requested, DWORD moved, DWORD usbError) {
    if (recording_) {
        transfers_.push_back({pipe, config_.interfaces[iface].interfaceNumber, requested, moved, usbError});
        KeepLast(transfers_, recordLimit_);
    }
}

void SimCcidReader::RecordMessage(SimPipe pipe, size_t iface, const std::vector<BYTE>& bytes) {
    if (recording_) {
        messages_.push_back({pipe, config_.interfaces[iface].interfaceNumber, bytes});
        KeepLast(messages_, recordLimit_);
    }
}

std::vector<SimCcidMessage> SimCcidReader::Messages() const {
    std::lock_guard<std::mutex> held(lock_);
    return messages_;
}

std::vector<SimTransferRecord> SimCcidReader::Transfers() const {
    std::lock_guard<std::mutex> held(lock_);
    return transfers_;
}

void SimCcidReader::ClearRecords() {
    std::lock_guard<std::mutex> held(lock_);
    messages_.clear();
    transfers_.clear();
}

void SimCcidReader::SetRecording(bool on) {
    std::lock_guard<std::mutex> held(lock_);
    recording_ = on;
}

void SimCcidReader::SetRecordLimit(size_t last) {
    std::lock_guard<std::mutex> held(lock_);
    recordLimit_ = last;
    KeepLast(messages_, last);
    KeepLast(transfers_, last);
}
