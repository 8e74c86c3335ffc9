// The USB capture of the emulated host driver: a pcap file of usbmon records (link type 220).
// Every record is the 64-byte little-endian header of the Linux kernel's binary usbmon interface
// followed by the bytes that crossed the bus: OUT data at submission, IN data at completion.
#include "capture.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../kernel/clock.h"

namespace {

// pcap global header
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
constexpr uint32_t kSnapLength = 0x40000;
constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;

// usbmon record header
constexpr size_t kUsbmonHeaderSize = 64;
constexpr BYTE kSubmission = 'S';
constexpr BYTE kCompletion = 'C';
constexpr BYTE kUsbmonInterrupt = 1;
constexpr BYTE kUsbmonControl = 2;
constexpr BYTE kUsbmonBulk = 3;
constexpr BYTE kSetupAbsent = '-';
constexpr BYTE kSetupPresent = 0;
constexpr BYTE kDataPresent = 0;
constexpr BYTE kDataInPending = '<';  // IN submission: the data comes with the completion
constexpr BYTE kDataOutDone = '>';    // OUT completion: the data went with the submission
constexpr BYTE kDataEmpty = '=';
constexpr uint32_t kUrbDirectionIn = 0x200;
constexpr uint16_t kBusNumber = 1;
// USB addresses run from 1 to 127, and 0 belongs to a device that has not been given an address
// yet, so NewDeviceNumber keeps within that range.
constexpr BYTE kHighestAddress = 127;
constexpr BYTE kDirectionIn = 0x80;

// URB status values of Linux (negative errno).
constexpr int32_t kStatusInProgress = -115;   // EINPROGRESS
constexpr int32_t kStatusCancelled = -2;      // ENOENT: killed by the host
constexpr int32_t kStatusStall = -32;         // EPIPE
constexpr int32_t kStatusShutdown = -108;     // ESHUTDOWN: the device went away
constexpr int32_t kStatusOverflow = -75;      // EOVERFLOW
constexpr int32_t kStatusShortPacket = -121;  // EREMOTEIO
constexpr int32_t kStatusProtocol = -71;      // EPROTO

// Enumeration requests on the default pipe.
constexpr BYTE kGetDescriptor = 6;
constexpr BYTE kSetConfiguration = 9;
constexpr BYTE kStandardDeviceToHost = 0x80;
constexpr BYTE kStandardHostToDevice = 0x00;
constexpr BYTE kDeviceDescriptorLength = 18;
constexpr BYTE kConfigurationDescriptorLength = 9;
constexpr BYTE kInterfaceDescriptorLength = 9;
constexpr BYTE kEndpointDescriptorLength = 7;
constexpr BYTE kConfigurationValue = 1;
constexpr BYTE kBusPowered = 0x80;
constexpr BYTE kMaxPower100mA = 50;  // in units of 2 mA
// Enumeration URBs get ids of their own, apart from the host driver's transfer ids.
constexpr uint64_t kEnumerationIds = uint64_t{1} << 63;

// Where a transfer runs. It is kept from submission to completion because CaptureCompletion is
// handed just the transfer id and the result.
struct Endpoint {
    BYTE device;
    BYTE address;  // bit 7 set for IN
    BYTE type;     // usbmon transfer type
};

// The state of the one capture, guarded by the lock. Under the lock a non-null file is what says a
// capture runs; the atomic flag below is a hint for the quick exit of the hooks.
struct Capture {
    std::mutex lock;
    FILE* file = nullptr;
    std::string path;
    std::function<void(const std::string&)> stopped;
    // Keyed by the object's address, which serves as an identity and is not dereferenced here.
    std::unordered_map<const void*, BYTE> devices;
    // Closing a capture clears the map above but leaves this counter, so the next capture goes on
    // numbering from here.
    BYTE lastDevice = 0;
    std::unordered_map<usb_bus::TransferId, Endpoint> pending;
    uint64_t enumerationUrbs = 0;
};

// Read without the lock by every hook, so that a bus without a capture pays one load.
std::atomic<bool> capturing{false};

// Never destroyed: a host-driver thread may still complete a transfer while the process exits.
Capture& TheCapture() {
    static Capture* capture = new Capture;
    return *capture;
}

// Writes the low byte first whatever the byte order of the machine: 0x1234 becomes 34 12. Bits
// above the low 16 are dropped. Put32 and Put64 build on it, low half first.
void Put16(std::vector<BYTE>* out, uint32_t value) {
    out->push_back(static_cast<BYTE>(value));
    out->push_back(static_cast<BYTE>(value >> 8));
}

void Put32(std::vector<BYTE>* out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void Put64(std::vector<BYTE>* out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

// One usbmon event.
struct Event {
    uint64_t urb;
    BYTE kind;  // kSubmission or kCompletion
    Endpoint endpoint;
    const BYTE* setup;  // SETUP packet of a control submission, else NULL
    int32_t status;
    uint32_t length;  // asked for (submission) or moved (completion)
    const BYTE* data;
    uint32_t captured;  // bytes of `data` in the record
    BYTE dataFlag;
};

BYTE TransferTypeOf(BYTE endpointType) {
    switch (endpointType) {
        case USB_ENDPOINT_TYPE_CONTROL:
            return kUsbmonControl;
        case USB_ENDPOINT_TYPE_INTERRUPT:
            return kUsbmonInterrupt;
        default:
            return kUsbmonBulk;
    }
}

// An error without a case of its own is recorded as a protocol error, so a failed transfer does
// not show up as status 0.
int32_t StatusOf(DWORD usbError) {
    switch (usbError) {
        case USB_NO_ERROR:
            return 0;
        case USB_CANCELED_ERROR:
            return kStatusCancelled;
        case USB_STALL_ERROR:
            return kStatusStall;
        case USB_DEVICE_NOT_RESPONDING_ERROR:
            return kStatusShutdown;
        case USB_DATA_OVERRUN_ERROR:
            return kStatusOverflow;
        case USB_DATA_UNDERRUN_ERROR:
            return kStatusShortPacket;
        default:
            return kStatusProtocol;
    }
}

// The caller holds the lock. Closes the file and tells the owner once.
void StopWithReason(Capture& capture, const std::string& reason) {
    // The state is cleared before the callback runs, so CaptureRunning already answers false
    // inside it. The callback runs with the lock held, and the mutex is not recursive: it must not
    // call StartCapture, StopCapture or a capture hook on this thread.
    std::fclose(capture.file);
    capture.file = nullptr;
    capturing.store(false);
    capture.pending.clear();
    std::function<void(const std::string&)> stopped = std::move(capture.stopped);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly;
    // otherwise a later stop could find something to call.
    capture.stopped = nullptr;
    if (stopped) {
        stopped(reason);
    }
}

// Each record is flushed at once, so that a run that ends abruptly still leaves a whole file.
bool WriteBytes(Capture& capture, const std::vector<BYTE>& bytes, std::string* reason) {
    // Cleared first so that an error left by some earlier call is not reported as the cause; if
    // the failing call sets none, the message falls back to EIO.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), capture.file) != bytes.size() || std::fflush(capture.file) != 0) {
        *reason = "cannot write the USB capture '" + capture.path + "': " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

// Builds the whole record in memory and writes it in one go: 16 bytes of pcap record header, 64 of
// usbmon header, then the data. A failed write closes the capture, so on return the file may be
// NULL, and a caller with more to write must check it again.
void WriteEvent(Capture& capture, const Event& event) {
    // Read once, since the time goes into both the pcap header and the usbmon header and the two
    // should agree.
    const uint64_t now = ceplatform::PlatformClockMicroseconds();
    const uint64_t seconds = now / 1000000;
    const uint32_t micros = static_cast<uint32_t>(now % 1000000);
    std::vector<BYTE> record;
    record.reserve(16 + kUsbmonHeaderSize + event.captured);
    Put32(&record, static_cast<uint32_t>(seconds));
    Put32(&record, micros);
    // The stored length and the original length are the same because nothing is cut off. With 54
    // bytes of data both are 64 + 54 = 118.
    Put32(&record, static_cast<uint32_t>(kUsbmonHeaderSize + event.captured));
    Put32(&record, static_cast<uint32_t>(kUsbmonHeaderSize + event.captured));

    // The order and widths from here are the fixed usbmon layout. The fields up to the captured
    // length take 40 bytes, the setup bytes 8 and the last four words 16, which makes 64; a field
    // added or dropped would shift the data for every reader.
    Put64(&record, event.urb);
    record.push_back(event.kind);
    record.push_back(event.endpoint.type);
    record.push_back(event.endpoint.address);
    record.push_back(event.endpoint.device);
    Put16(&record, kBusNumber);
    record.push_back(event.setup != nullptr ? kSetupPresent : kSetupAbsent);
    record.push_back(event.dataFlag);
    Put64(&record, seconds);
    Put32(&record, micros);
    // The negative errno goes out as two's complement: -115 is 0xFFFFFF8D, stored as 8D FF FF FF.
    Put32(&record, static_cast<uint32_t>(event.status));
    // This length and the captured one differ on purpose: an IN submission asks for some bytes
    // here while it carries none yet.
    Put32(&record, event.length);
    Put32(&record, event.captured);
    // Without a SETUP packet the eight bytes are still written, as zeros, to keep the header at
    // its fixed size.
    for (int i = 0; i < 8; ++i) {
        record.push_back(event.setup != nullptr ? event.setup[i] : 0);
    }
    Put32(&record, 0);  // interval
    Put32(&record, 0);  // start frame
    Put32(&record, (event.endpoint.address & kDirectionIn) != 0 ? kUrbDirectionIn : 0);
    Put32(&record, 0);  // isochronous descriptors
    if (event.captured != 0) {
        record.insert(record.end(), event.data, event.data + event.captured);
    }
    std::string reason;
    if (!WriteBytes(capture, record, &reason)) {
        StopWithReason(capture, reason);
    }
}

BYTE NewDeviceNumber(Capture& capture, const void* device) {
    // Counts 1, 2 and so on up to 127, then wraps to 1: 126 gives 126 + 1 = 127, and 127 gives 0 +
    // 1 = 1. The result cannot be 0.
    capture.lastDevice = static_cast<BYTE>(capture.lastDevice % kHighestAddress + 1);
    // Replaces an older entry, so a new device that lands at the address of a freed one gets its
    // own number.
    capture.devices[device] = capture.lastDevice;
    return capture.lastDevice;
}

// A device plugged before the capture began has no entry, so it is numbered at its first recorded
// transfer, and no enumeration is written for it.
BYTE DeviceNumber(Capture& capture, const void* device) {
    auto found = capture.devices.find(device);
    return found != capture.devices.end() ? found->second : NewDeviceNumber(capture, device);
}

// A control transfer of the enumeration, as submission and completion.
void WriteControl(Capture& capture, BYTE device, const BYTE setup[8], const std::vector<BYTE>& answer) {
    const bool in = (setup[0] & kDirectionIn) != 0;
    const Endpoint endpoint = {device, static_cast<BYTE>(in ? kDirectionIn : 0), kUsbmonControl};
    // The counter is raised first, so the first id is 0x8000000000000001. Submission and
    // completion share the id, which is how a reader pairs them.
    const uint64_t urb = kEnumerationIds | ++capture.enumerationUrbs;
    // wLength, the last two bytes of the SETUP packet, low byte first: 12 00 in hex asks for 18
    // bytes.
    const uint32_t length = static_cast<uint32_t>(setup[6] | (setup[7] << 8));
    WriteEvent(capture, {urb, kSubmission, endpoint, setup, kStatusInProgress, length, nullptr, 0,
                         in ? kDataInPending : kDataEmpty});
    // The submission may have failed to write and closed the file; going on would write to a NULL
    // stream.
    if (capture.file == nullptr) {
        return;
    }
    const uint32_t moved = static_cast<uint32_t>(answer.size());
    WriteEvent(capture, {urb, kCompletion, endpoint, nullptr, 0, moved, answer.data(), moved,
                         moved != 0 ? kDataPresent : kDataEmpty});
}

// Serialises field by field, so structure padding and byte order play no part. The length and type
// come from constants, not from the model: 2 + 2 + 4 + 6 + 4 = 18 bytes.
std::vector<BYTE> DeviceDescriptorBytes(const USB_DEVICE_DESCRIPTOR& descriptor) {
    std::vector<BYTE> bytes = {kDeviceDescriptorLength, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(&bytes, descriptor.bcdUSB);
    bytes.push_back(descriptor.bDeviceClass);
    bytes.push_back(descriptor.bDeviceSubClass);
    bytes.push_back(descriptor.bDeviceProtocol);
    bytes.push_back(descriptor.bMaxPacketSize0);
    Put16(&bytes, descriptor.idVendor);
    Put16(&bytes, descriptor.idProduct);
    Put16(&bytes, descriptor.bcdDevice);
    bytes.push_back(descriptor.iManufacturer);
    bytes.push_back(descriptor.iProduct);
    bytes.push_back(descriptor.iSerialNumber);
    bytes.push_back(descriptor.bNumConfigurations);
    return bytes;
}

// The whole configuration: each interface with its class-specific descriptor (CCID: 54 bytes)
// and its endpoints, as a device answers GET_DESCRIPTOR(CONFIGURATION).
std::vector<BYTE> ConfigurationBytes(const usb_bus::DeviceLayout& layout) {
    std::vector<BYTE> body;
    for (const usb_bus::InterfaceLayout& source : layout.interfaces) {
        const USB_INTERFACE_DESCRIPTOR& d = source.descriptor;
        // The endpoint count is taken from the list itself, not from the model's descriptor, so
        // that it matches the endpoint descriptors that follow.
        body.insert(body.end(), {kInterfaceDescriptorLength, USB_INTERFACE_DESCRIPTOR_TYPE, d.bInterfaceNumber,
                                 d.bAlternateSetting, static_cast<BYTE>(source.endpoints.size()), d.bInterfaceClass,
                                 d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface});
        // Class-specific bytes come directly after the interface descriptor and before its
        // endpoints, because a parser assigns them to the descriptor they follow.
        body.insert(body.end(), source.extended.begin(), source.extended.end());
        for (const usb_bus::EndpointLayout& endpoint : source.endpoints) {
            const USB_ENDPOINT_DESCRIPTOR& e = endpoint.descriptor;
            body.insert(body.end(), {kEndpointDescriptorLength, USB_ENDPOINT_DESCRIPTOR_TYPE, e.bEndpointAddress,
                                     e.bmAttributes});
            Put16(&body, e.wMaxPacketSize);
            body.push_back(e.bInterval);
            body.insert(body.end(), endpoint.extended.begin(), endpoint.extended.end());
        }
    }
    std::vector<BYTE> bytes = {kConfigurationDescriptorLength, USB_CONFIGURATION_DESCRIPTOR_TYPE};
    // The total length includes this 9-byte descriptor, so the body has to be complete first. One
    // interface with 54 class-specific bytes and three plain endpoints gives 9 + 9 + 54 + 3 * 7 =
    // 93.
    Put16(&bytes, static_cast<uint32_t>(kConfigurationDescriptorLength + body.size()));
    bytes.insert(bytes.end(), {static_cast<BYTE>(layout.interfaces.size()), kConfigurationValue, 0, kBusPowered,
                               kMaxPower100mA});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

void WriteEnumeration(Capture& capture, BYTE device, const usb_bus::DeviceLayout& layout) {
    const std::vector<BYTE> deviceDescriptor = DeviceDescriptorBytes(layout.descriptor);
    const std::vector<BYTE> configuration = ConfigurationBytes(layout);
    // SETUP bytes are the request type, the request, then value, index and length with the low
    // byte first. For GET_DESCRIPTOR the high byte of the value is the descriptor type and the low
    // byte its index, 0 here.
    const BYTE getDevice[8] = {kStandardDeviceToHost, kGetDescriptor, 0, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               kDeviceDescriptorLength, 0};
    // Asks for the full configuration at once; a size of 93 gives the length bytes 5D 00.
    const BYTE getConfiguration[8] = {kStandardDeviceToHost, kGetDescriptor, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                      0, 0, static_cast<BYTE>(configuration.size()),
                                      static_cast<BYTE>(configuration.size() >> 8)};
    const BYTE setConfiguration[8] = {kStandardHostToDevice, kSetConfiguration, kConfigurationValue, 0, 0, 0, 0, 0};
    WriteControl(capture, device, getDevice, deviceDescriptor);
    // Each control transfer can end the capture on a write error, so the file is checked before
    // the next one.
    if (capture.file != nullptr) {
        WriteControl(capture, device, getConfiguration, configuration);
    }
    if (capture.file != nullptr) {
        WriteControl(capture, device, setConfiguration, {});
    }
}

std::vector<BYTE> GlobalHeader() {
    std::vector<BYTE> header;
    // Stored as D4 C3 B2 A1, from which a reader learns that the file is little-endian and its
    // timestamps are in microseconds.
    Put32(&header, kPcapMagic);
    Put16(&header, kPcapMajor);
    Put16(&header, kPcapMinor);
    Put32(&header, 0);  // time zone: UTC
    Put32(&header, 0);  // accuracy
    Put32(&header, kSnapLength);
    Put32(&header, kLinkTypeUsbLinuxMmapped);
    return header;
}

// The caller holds the lock. Also works when no capture runs. The owner's callback is dropped
// without being called, since this is a requested end and not a failure.
void CloseLocked(Capture& capture) {
    if (capture.file != nullptr) {
        std::fclose(capture.file);
        capture.file = nullptr;
    }
    capturing.store(false);
    capture.stopped = nullptr;
    capture.pending.clear();
    capture.devices.clear();
}

}  // namespace

void CaptureDevicePlugged(const void* device, const usb_bus::DeviceLayout& layout) {
    if (!capturing.load(std::memory_order_relaxed)) {
        return;
    }
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> held(capture.lock);
    // Checked again under the lock, because the capture may have been closed after the flag was
    // read.
    if (capture.file != nullptr) {
        WriteEnumeration(capture, NewDeviceNumber(capture, device), layout);
    }
}

void CaptureSubmission(const void* device, const usb_bus::TransferRequest& request) {
    if (!capturing.load(std::memory_order_relaxed)) {
        return;
    }
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> held(capture.lock);
    if (capture.file == nullptr) {
        return;
    }
    const bool control = request.endpointType == USB_ENDPOINT_TYPE_CONTROL;
    // The default pipe serves both directions under endpoint 0, so its direction bit comes from
    // the request: 0x80 for IN, 0x00 for OUT. Other endpoints carry the bit in their own address.
    const BYTE address = control ? static_cast<BYTE>(request.in ? kDirectionIn : 0) : request.endpointAddress;
    const Endpoint endpoint = {DeviceNumber(capture, device), address, TransferTypeOf(request.endpointType)};
    // Entered before the write: if that fails, StopWithReason empties the map, and no entry is
    // left over for a later capture.
    capture.pending[request.id] = endpoint;
    const bool withData = !request.in && request.outData != nullptr && request.length != 0;
    // The data pointer is passed in every case, but with a captured length of 0 it is not read.
    WriteEvent(capture, {request.id, kSubmission, endpoint, control ? request.setup : nullptr, kStatusInProgress,
                         request.length, request.outData, withData ? request.length : 0,
                         request.in ? kDataInPending : (withData ? kDataPresent : kDataEmpty)});
}

void CaptureCompletion(usb_bus::TransferId id, const BYTE* inData, DWORD length, DWORD usbError) {
    if (!capturing.load(std::memory_order_relaxed)) {
        return;
    }
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> held(capture.lock);
    auto found = capture.pending.find(id);
    if (capture.file == nullptr || found == capture.pending.end()) {
        return;  // issued before the capture began
    }
    const Endpoint endpoint = found->second;
    // Erased at the first completion, so another one for the same id finds nothing and writes no
    // record.
    capture.pending.erase(found);
    const bool in = (endpoint.address & kDirectionIn) != 0;
    // For OUT the length still tells how much moved, but no bytes are stored again.
    const uint32_t captured = in && inData != nullptr ? length : 0;
    const BYTE flag = !in ? kDataOutDone : (captured != 0 ? kDataPresent : kDataEmpty);
    WriteEvent(capture, {id, kCompletion, endpoint, nullptr, StatusOf(usbError), length, inData, captured, flag});
}

namespace usb_bus {

// Ends a running capture first, without calling its callback, and it stays ended even if the new
// file cannot be created. On failure the reason is written through the pointer, which must not be
// NULL.
bool StartCapture(const std::string& path, std::function<void(const std::string& reason)> stopped,
                  std::string* reason) {
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> held(capture.lock);
    CloseLocked(capture);
    capture.file = std::fopen(path.c_str(), "wb");
    if (capture.file == nullptr) {
        *reason = "cannot create the USB capture '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Set before the header is written, because WriteBytes names the path in its error message.
    capture.path = path;
    if (!WriteBytes(capture, GlobalHeader(), reason)) {
        CloseLocked(capture);
        return false;
    }
    // Installed after the header is on disk, so a failure up to here is reported by the return
    // value alone and not through the callback as well.
    capture.stopped = std::move(stopped);
    capturing.store(true);
    return true;
}

void StopCapture() {
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> held(capture.lock);
    CloseLocked(capture);
}

bool CaptureRunning() {
    // Takes no lock, so it can also be asked from inside the stopped callback.
    return capturing.load();
}

}  // namespace usb_bus
