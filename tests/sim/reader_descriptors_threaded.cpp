// The simulated reader's descriptors as a client reads them through the host driver, including
// the malformed ones a test can ask for.
#include <gtest/gtest.h>

#include "ccid_reader.h"
#include "sim_usb_host.h"

namespace {

// The tests build a reader from an edited config, plug it in and read it back through the bus
// function table, so each check compares what was asked for with what a client sees. The config is
// filled in before the reader is constructed from it. ReadString fetches one string descriptor and
// waits for it, while ReadDword puts together a little-endian field of the class descriptor: BA 04
// 04 00 gives 0x000404BA. Its top byte is cast before the shift, which keeps values from
// 0x80000000 up out of signed arithmetic.
DWORD ReadDword(const BYTE* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

// The two results are separate: read says that the transfer's status could be fetched, usbError
// how the transfer ended. A stalled request therefore has read true and an error set.
struct Descriptor {
    bool read = false;
    DWORD usbError = 0;
    std::vector<BYTE> bytes;
};

// A string descriptor read without a routine: the call returns when it is done.
Descriptor ReadString(USB_HANDLE device, BYTE index, WORD language) {
    LPCUSB_FUNCS usb = usb_bus::Functions();
    // A descriptor gives its length in one byte, so 255 bytes hold even the longest. Shorter ones
    // are normal, hence USB_SHORT_TRANSFER_OK below.
    std::vector<BYTE> buffer(255);
    USB_TRANSFER transfer = usb->lpGetDescriptor(device, nullptr, nullptr, USB_SHORT_TRANSFER_OK,
                                                 USB_STRING_DESCRIPTOR_TYPE, index, language, 255, buffer.data());
    Descriptor result;
    // No transfer was started, so there is no status to ask for and nothing to close.
    if (transfer == nullptr) {
        return result;
    }
    DWORD moved = 0;
    // The status has to be fetched before the transfer is closed, as the handle is gone
    // afterwards.
    result.read = usb->lpGetTransferStatus(transfer, &moved, &result.usbError) != FALSE;
    usb->lpCloseTransfer(transfer);
    // Cuts off the unused rest, so that callers can compare the whole vector.
    buffer.resize(moved);
    result.bytes = buffer;
    return result;
}

using ReaderDescriptors = BusCleanTest;

TEST_F(ReaderDescriptors, ClassDescriptorCarriesEveryFieldAtItsOffset) {
    SimReaderConfig config;
    SimCcidClassDescriptor& ccid = config.interfaces[0].ccid;
    ccid.dwProtocols = 0x2;
    ccid.dwDefaultClock = 3580;
    ccid.dwMaxIFSD = 252;
    ccid.dwMechanical = 0x8;
    ccid.dwFeatures = 0x000404BA;
    ccid.dwMaxCCIDMessageLength = 0x1010;
    ccid.bMaxCCIDBusySlots = 4;
    SimCcidReader reader(config);
    USB_HANDLE device = reader.Plug();
    LPCUSB_FUNCS usb = usb_bus::Functions();

    LPCUSB_DEVICE info = usb->lpGetDeviceInfo(device);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Descriptor.idVendor, config.vendorId);
    EXPECT_EQ(info->Descriptor.iManufacturer, 1);
    EXPECT_EQ(info->Descriptor.iProduct, 2);
    LPCUSB_INTERFACE usbInterface = usb->lpFindInterface(info, 0, 0);
    ASSERT_NE(usbInterface, nullptr);
    EXPECT_EQ(usbInterface->Descriptor.bInterfaceClass, USB_SMART_CARD_INTERFACE_CLASS);
    EXPECT_EQ(usbInterface->Descriptor.bNumEndpoints, 3);
    const BYTE* bytes = usbInterface->lpbExtended;
    ASSERT_NE(bytes, nullptr);
    // Pairs of byte offset and expected value. For example, 3580 is 0x0DFC and lies at offset 10
    // as FC 0D 00 00.
    const std::vector<std::pair<size_t, DWORD>> fields = {
        {6, 0x2}, {10, 3580}, {28, 252}, {36, 0x8}, {40, 0x000404BA}, {44, 0x1010}};
    for (const auto& field : fields) {
        EXPECT_EQ(ReadDword(bytes + field.first), field.second) << "offset " << field.first;
    }
    // The length byte 0x36 is 54, the size checked below, so bMaxCCIDBusySlots at offset 53 is the
    // last byte.
    EXPECT_EQ(bytes[0], 0x36);
    EXPECT_EQ(bytes[1], 0x21);
    EXPECT_EQ(bytes[53], 4);
    EXPECT_EQ(ccid.Bytes().size(), 54u);
}

TEST_F(ReaderDescriptors, StringsAndLanguageListAnswerGetDescriptor) {
    SimReaderConfig config;
    config.languages = {0x0409, 0x0407};
    config.strings[2] = u"VX70U";
    SimCcidReader reader(config);
    USB_HANDLE device = reader.Plug();

    Descriptor languages = ReadString(device, 0, 0);
    // Two header bytes and two language codes of two bytes each make 6; each code is sent low byte
    // first.
    EXPECT_EQ(languages.bytes, (std::vector<BYTE>{6, 3, 0x09, 0x04, 0x07, 0x04}));
    Descriptor product = ReadString(device, 2, 0x0409);
    EXPECT_TRUE(product.read);
    EXPECT_EQ(product.usbError, USB_NO_ERROR);
    // Five UTF-16 units take ten bytes, and with the header that makes 12.
    EXPECT_EQ(product.bytes, (std::vector<BYTE>{12, 3, 'V', 0, 'X', 0, '7', 0, '0', 0, 'U', 0}));
    Descriptor missing = ReadString(device, 9, 0x0409);
    EXPECT_TRUE(missing.read);
    // The stall is the device's reply to an index it has no string for, so the read itself still
    // counts as done.
    EXPECT_EQ(missing.usbError, USB_STALL_ERROR);
}

TEST_F(ReaderDescriptors, MalformedDevicesLookAsAskedFor) {
    SimReaderConfig config;
    config.languages.clear();
    config.iProduct = 0;
    config.interfaces[0].endpoints.pop_back();  // no interrupt-in endpoint
    // The raw bytes are used in place of the descriptor built from the fields. 0x34 is 52, two
    // bytes shorter than the regular one, and the length byte agrees with that.
    config.interfaces[0].rawClassDescriptor = std::vector<BYTE>(0x34, 0);
    (*config.interfaces[0].rawClassDescriptor)[0] = 0x34;
    (*config.interfaces[0].rawClassDescriptor)[1] = 0x21;
    SimReaderConfig noClassDescriptor;
    // An empty vector is not the same as leaving the member unset: it removes the class
    // descriptor, and the client then finds a null lpbExtended.
    noClassDescriptor.interfaces[0].rawClassDescriptor = std::vector<BYTE>();

    SimCcidReader reader(config);
    USB_HANDLE device = reader.Plug();
    LPCUSB_FUNCS usb = usb_bus::Functions();
    LPCUSB_DEVICE info = usb->lpGetDeviceInfo(device);
    EXPECT_EQ(info->Descriptor.iProduct, 0);
    LPCUSB_INTERFACE usbInterface = usb->lpFindInterface(info, 0, 0);
    EXPECT_EQ(usbInterface->Descriptor.bNumEndpoints, 2);
    EXPECT_EQ(usbInterface->lpbExtended[0], 0x34);
    // With no languages, just the two header bytes are left.
    EXPECT_EQ(ReadString(device, 0, 0).bytes, (std::vector<BYTE>{2, 3}));

    SimCcidReader bare(noClassDescriptor);
    USB_HANDLE bareDevice = bare.Plug();
    EXPECT_EQ(usb->lpFindInterface(usb->lpGetDeviceInfo(bareDevice), 0, 0)->lpbExtended, nullptr);
}

TEST_F(ReaderDescriptors, SeveralInterfacesEachGetTheirOwnPipes) {
    SimReaderConfig config;
    config.slotCount = 3;
    // The second argument lists the slots an interface serves, so slot 1 belongs to neither of
    // them here.
    config.interfaces = {SimCcidInterface(0, {0}), SimCcidInterface(1, {2})};
    SimCcidReader reader(config);
    USB_HANDLE device = reader.Plug();
    TestHost first(device, 0);
    TestHost second(device, 1);
    EXPECT_TRUE(first.HasPipes());
    EXPECT_TRUE(second.HasPipes());
    // Each of the two hosts holds three open pipes: bulk out, bulk in and interrupt in.
    EXPECT_EQ(usb_bus::OpenPipeCount(), 6);
    // The highest slot number served, not a count: this interface has one slot, and its number is
    // 2.
    EXPECT_EQ(config.interfaces[1].ccid.bMaxSlotIndex, 2);
}

}  // namespace
