// A real device's descriptors as the bus's layout: the device descriptor, and the configuration
// descriptor walked descriptor by descriptor (USB 2.0, 9.5 and 9.6).
#include <cstdio>

#include "usb_passthrough.h"

namespace usb_passthrough {
namespace {

// Turns raw descriptor bytes into the structures the emulated bus uses, and formats device ids as
// text. LayoutFromDescriptors checks the device descriptor first, then the configuration header,
// then walks the rest, nesting endpoints under the interface that precedes them. Each failed check
// writes a reason to the fault string and returns false. Nothing here keeps state between calls.
constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationHeaderLength = 9;
constexpr size_t kInterfaceDescriptorLength = 9;
constexpr size_t kEndpointDescriptorLength = 7;

// Descriptor words are little-endian whatever the host's byte order: bytes 10 01 (hex) give
// 0x0110.
WORD Word(const BYTE* bytes) {
    return static_cast<WORD>(bytes[0] | (bytes[1] << 8));
}

bool ReadDevice(const std::vector<BYTE>& bytes, USB_DEVICE_DESCRIPTOR* descriptor, std::string* fault) {
    // The size check covers the reads up to b[17]; bytes past the eighteenth are ignored.
    if (bytes.size() < kDeviceDescriptorLength || bytes[0] < kDeviceDescriptorLength ||
        bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        *fault = "the device descriptor is not 18 bytes of type 1";
        return false;
    }
    const BYTE* b = bytes.data();
    *descriptor = USB_DEVICE_DESCRIPTOR{b[0], b[1], Word(b + 2), b[4], b[5], b[6], b[7], Word(b + 8),
                                        Word(b + 10), Word(b + 12), b[14], b[15], b[16], b[17]};
    return true;
}

USB_INTERFACE_DESCRIPTOR ReadInterface(const BYTE* b) {
    return USB_INTERFACE_DESCRIPTOR{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8]};
}

USB_ENDPOINT_DESCRIPTOR ReadEndpoint(const BYTE* b) {
    return USB_ENDPOINT_DESCRIPTOR{b[0], b[1], b[2], b[3], Word(b + 4), b[6]};
}

}  // namespace

std::string UsbIdText(UsbId id) {
    // Room for four hex digits, a colon, four more and the terminator: ids 0x1234 and 0x00ab give
    // "1234:00ab".
    char text[10];
    std::snprintf(text, sizeof(text), "%04x:%04x", id.vendor, id.product);
    return text;
}

bool LayoutFromDescriptors(const std::vector<BYTE>& device, const std::vector<BYTE>& configuration,
                           usb_bus::DeviceLayout* layout, std::string* fault) {
    // Filled locally, so the caller's layout stays untouched on failure.
    usb_bus::DeviceLayout result{};
    if (!ReadDevice(device, &result.descriptor, fault)) {
        return false;
    }
    if (configuration.size() < kConfigurationHeaderLength || configuration[0] < kConfigurationHeaderLength ||
        configuration[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        *fault = "the configuration descriptor is not at least 9 bytes of type 2";
        return false;
    }
    const size_t total = Word(configuration.data() + 2);
    if (total > configuration.size()) {
        *fault = "the configuration descriptor announces " + std::to_string(total) + " bytes but holds " +
                 std::to_string(configuration.size());
        return false;
    }
    std::vector<BYTE>* classBytes = nullptr;  // where the next class-specific descriptor goes
    // Starts after the header by its own stated length, which may exceed 9; bytes beyond the
    // announced total are ignored.
    for (size_t at = configuration[0]; at < total;) {
        const BYTE* b = configuration.data() + at;
        const size_t length = b[0];
        // A length of 0 would never advance the loop, and 1 would leave no type byte to read.
        if (length < 2 || length > total - at) {
            *fault = "the descriptor at offset " + std::to_string(at) + " of the configuration has bLength " +
                     std::to_string(length);
            return false;
        }
        if (b[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= kInterfaceDescriptorLength) {
            usb_bus::InterfaceLayout usbInterface{};
            usbInterface.descriptor = ReadInterface(b);
            result.interfaces.push_back(std::move(usbInterface));
            // Taken again after each push_back, which may move the elements and leave an older
            // pointer dangling.
            classBytes = &result.interfaces.back().extended;
        } else if (b[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= kEndpointDescriptorLength &&
                   !result.interfaces.empty()) {
            usb_bus::EndpointLayout endpoint{};
            endpoint.descriptor = ReadEndpoint(b);
            std::vector<usb_bus::EndpointLayout>& endpoints = result.interfaces.back().endpoints;
            endpoints.push_back(std::move(endpoint));
            classBytes = &endpoints.back().extended;
        } else if (classBytes != nullptr) {
            // Kept whole, header included, in device order. Interface or endpoint descriptors too
            // short for their fields also land here; whatever precedes the first interface is
            // dropped.
            classBytes->insert(classBytes->end(), b, b + length);
        }
        at += length;
    }
    *layout = std::move(result);
    return true;
}

}  // namespace usb_passthrough
