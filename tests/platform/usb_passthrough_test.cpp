// The USB pass-through without a real device: a device's descriptor bytes as the bus's layout,
// and libusb's transfer statuses as CE USB errors.
#include <gtest/gtest.h>

#include <libusb.h>

#include <string>
#include <vector>

#include "usb_model_support.h"
#include "usb_passthrough.h"

namespace {

using Bytes = std::vector<BYTE>;

const Bytes kDevice = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0xE6, 0x08,
                       0x33, 0x44, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

Bytes CcidClassDescriptor() {
    Bytes bytes = CcidClassDescriptorStart();
    bytes[0x28] = 0x02;  // dwFeatures ends on something recognisable
    return bytes;
}

// A configuration as a composite reader might send it: an interface association first, the CCID
// interface with its class descriptor and three endpoints (the interrupt one followed by a
// class-specific descriptor of its own), then a second interface with one endpoint.
Bytes Configuration() {
    Bytes bytes = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // wTotalLength set below
                   0x08, 0x0B, 0x00, 0x02, 0x0B, 0x00, 0x00, 0x00,        // interface association
                   0x09, 0x04, 0x00, 0x00, 0x03, 0x0B, 0x00, 0x00, 0x00};
    const Bytes ccid = CcidClassDescriptor();
    bytes.insert(bytes.end(), ccid.begin(), ccid.end());
    const Bytes rest = {0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,  // bulk out
                        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,  // bulk in
                        0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x18,  // interrupt in, 8 bytes, every 24 ms
                        0x03, 0x25, 0x01,                          // class-specific endpoint bytes
                        0x09, 0x04, 0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x04,
                        0x07, 0x05, 0x84, 0x03, 0x00, 0x02, 0x01};  // wMaxPacketSize 0x0200
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    bytes[2] = static_cast<BYTE>(bytes.size() & 0xFF);
    bytes[3] = static_cast<BYTE>(bytes.size() >> 8);
    return bytes;
}

TEST(UsbPassthrough, DescriptorsBecomeTheLayoutTheBusPresents) {
    usb_bus::DeviceLayout layout;
    std::string fault;
    ASSERT_TRUE(usb_passthrough::LayoutFromDescriptors(kDevice, Configuration(), &layout, &fault)) << fault;
    EXPECT_EQ(layout.descriptor.idVendor, 0x08E6);
    EXPECT_EQ(layout.descriptor.idProduct, 0x4433);
    EXPECT_EQ(layout.descriptor.bcdDevice, 0x0100);
    EXPECT_EQ(layout.descriptor.iManufacturer, 1);
    EXPECT_EQ(layout.descriptor.iProduct, 2);

    ASSERT_EQ(layout.interfaces.size(), 2u);
    const usb_bus::InterfaceLayout& ccid = layout.interfaces[0];
    EXPECT_EQ(ccid.descriptor.bInterfaceClass, 0x0B);
    EXPECT_EQ(ccid.extended, CcidClassDescriptor());  // the association is no part of it
    ASSERT_EQ(ccid.endpoints.size(), 3u);
    EXPECT_EQ(ccid.endpoints[0].descriptor.bEndpointAddress, 0x01);
    EXPECT_EQ(ccid.endpoints[1].descriptor.bmAttributes, 0x02);
    EXPECT_EQ(ccid.endpoints[2].descriptor.bEndpointAddress, 0x83);
    EXPECT_EQ(ccid.endpoints[2].descriptor.wMaxPacketSize, 8);
    EXPECT_EQ(ccid.endpoints[2].descriptor.bInterval, 0x18);
    EXPECT_TRUE(ccid.endpoints[1].extended.empty());
    EXPECT_EQ(ccid.endpoints[2].extended, (Bytes{0x03, 0x25, 0x01}));

    const usb_bus::InterfaceLayout& other = layout.interfaces[1];
    EXPECT_EQ(other.descriptor.bInterfaceNumber, 1);
    EXPECT_TRUE(other.extended.empty());
    ASSERT_EQ(other.endpoints.size(), 1u);
    EXPECT_EQ(other.endpoints[0].descriptor.wMaxPacketSize, 0x0200);
}

TEST(UsbPassthrough, MalformedDescriptorsAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        Bytes device;
        size_t cutConfigurationTo;    // 0: whole
        size_t spoilAt;               // an offset whose byte is set to `spoilWith` (0: none)
        BYTE spoilWith;
        std::string fault;
    };
    const Bytes config = Configuration();
    const size_t afterAssociation = 17;  // the interface descriptor's bLength
    const Case cases[] = {
        {"short device descriptor", Bytes(kDevice.begin(), kDevice.begin() + 17), 0, 0, 0,
         "the device descriptor is not 18 bytes of type 1"},
        {"device of the wrong type", Bytes{0x12, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0,
         "the device descriptor is not 18 bytes of type 1"},
        {"configuration of the wrong type", kDevice, 0, 1, 0x04,
         "the configuration descriptor is not at least 9 bytes of type 2"},
        {"configuration cut short", kDevice, config.size() - 1, 0, 0,
         "the configuration descriptor announces " + std::to_string(config.size()) + " bytes but holds " +
             std::to_string(config.size() - 1)},
        {"a descriptor of length 0", kDevice, 0, afterAssociation, 0x00,
         "the descriptor at offset 17 of the configuration has bLength 0"},
        {"a descriptor past the end", kDevice, 0, afterAssociation, 0xF0,
         "the descriptor at offset 17 of the configuration has bLength 240"},
    };
    for (const Case& c : cases) {
        Bytes bytes = config;
        if (c.cutConfigurationTo != 0) {
            bytes.resize(c.cutConfigurationTo);
        }
        if (c.spoilAt != 0) {
            bytes[c.spoilAt] = c.spoilWith;
        }
        usb_bus::DeviceLayout layout;
        std::string fault;
        EXPECT_FALSE(usb_passthrough::LayoutFromDescriptors(c.device, bytes, &layout, &fault)) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
}

TEST(UsbPassthrough, LibusbStatusesBecomeCeUsbErrors) {
    const struct {
        int status;
        DWORD error;
    } table[] = {
        {LIBUSB_TRANSFER_COMPLETED, USB_NO_ERROR},
        {LIBUSB_TRANSFER_STALL, USB_STALL_ERROR},
        {LIBUSB_TRANSFER_OVERFLOW, USB_DATA_OVERRUN_ERROR},
        {LIBUSB_TRANSFER_CANCELLED, USB_CANCELED_ERROR},
        {LIBUSB_TRANSFER_NO_DEVICE, USB_DEVICE_NOT_RESPONDING_ERROR},
        {LIBUSB_TRANSFER_TIMED_OUT, USB_DEVICE_NOT_RESPONDING_ERROR},
        {LIBUSB_TRANSFER_ERROR, USB_CRC_ERROR},
        {99, USB_DEVICE_NOT_RESPONDING_ERROR},  // a status of a later libusb is never taken for success
    };
    for (const auto& row : table) {
        EXPECT_EQ(usb_passthrough::UsbErrorFromTransferStatus(row.status), row.error) << row.status;
    }
}

}  // namespace
