// The IFD handler's mapping of pcsc-lite's calls onto the driver's slot devices, and the IFD
// status of each refusal.
#include "ifd_handler_support.h"

#include <cstring>

namespace {

using Bytes = std::vector<UCHAR>;

const Bytes kT1Atr = {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B};
const Bytes kT0Atr = {0x3B, 0x00};
// Selecting comes before reading: kRead4 names no file, so in the T=1 test it reads from whatever
// this command has selected.
const Bytes kSelectEf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
// The last byte asks for four bytes. With the two status bytes the full answer is six bytes long,
// which is why a room of five is too small in the T=1 test.
const Bytes kRead4 = {0x00, 0xB0, 0x00, 0x00, 0x04};
const Bytes kOk = {0x90, 0x00};

// Asks for one capability with room for `room` bytes. A refusal gives an empty result, and so
// would a success of length zero, so a caller that cares about the difference has to look at *rc.
Bytes Capability(DWORD lun, DWORD tag, RESPONSECODE* rc, DWORD room = 64) {
    Bytes value(room);
    // The length goes in as the capacity and comes back as the size of the value.
    DWORD length = room;
    *rc = IFDHGetCapabilities(lun, tag, &length, value.data());
    value.resize(*rc == IFD_SUCCESS ? length : 0);
    return value;
}

// Sends one control code. Unlike Capability, it cuts the output to the returned count whatever the
// result code is, so a refusal gives an empty result only if the handler sets that count to zero.
Bytes Control(DWORD lun, DWORD code, Bytes input, RESPONSECODE* rc, DWORD room = 64) {
    Bytes output(room);
    // Starts at a value no refusal should report: a handler that left the count untouched would
    // yield 99 bytes and fail the checks for an empty output.
    DWORD returned = 99;
    *rc = IFDHControl(lun, code, input.empty() ? nullptr : input.data(), input.size(), output.data(), room, &returned);
    output.resize(returned);
    return output;
}

TEST(IfdChannel, ReaderNamesItDoesNotServeAreRefused) {
    // The loop takes each name by copy because the handler's parameter is a non-const character
    // pointer, so &name[0] must point into a writable string.
    for (std::string name : {std::string("usb:f4c1/0101:libudev:0:/dev/bus/usb/001/002"),
                             std::string("scenario:/nonexistent/scenario.txt"), ReaderName("nosuchreader"),
                             std::string("scenario:")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IFDHCreateChannelByName(0, &name[0]), IFD_NO_SUCH_DEVICE);
    }
    // This call carries a channel number and no name, so there is nothing to choose a reader by.
    EXPECT_EQ(IFDHCreateChannel(0, 1), IFD_NO_SUCH_DEVICE);
}

// pcsc-lite puts the reader's index in the upper half of a Lun and the slot in the lower half.
// 0x00050000 is therefore slot 0 of reader 5, which this test never opens.
TEST(IfdChannel, CallsOnALunWithoutChannelFindNoDevice) {
    UCHAR buffer[64] = {};
    DWORD length = sizeof buffer;
    DWORD returned = 0;
    SCARD_IO_HEADER header = {1, sizeof(SCARD_IO_HEADER)};
    EXPECT_EQ(IFDHICCPresence(0x00050000), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHPowerICC(0x00050000, IFD_POWER_UP, buffer, &length), IFD_NO_SUCH_DEVICE);
    // The length is both input and output, so it is set to the full capacity again before each
    // call that reads it.
    length = sizeof buffer;
    EXPECT_EQ(IFDHGetCapabilities(0x00050000, TAG_IFD_SLOTS_NUMBER, &length, buffer), IFD_NO_SUCH_DEVICE);
    length = sizeof buffer;
    EXPECT_EQ(IFDHTransmitToICC(0x00050000, header, buffer, 5, buffer, &length, nullptr), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHControl(0x00050000, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, buffer, sizeof buffer, &returned),
              IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCloseChannel(0x00050000), IFD_NO_SUCH_DEVICE);
}

// Slots count from 0: the one-slot reader ends at kApduLun and the two-slot reader at kDualLun +
// 1. A slot already open and a slot that does not exist are told apart by their result codes.
TEST_F(HandlerTest, AnOpenReaderCannotBeOpenedTwiceNorASlotBeyondItsLast) {
    EXPECT_EQ(IFDHCreateChannelByName(kApduLun, Name("apdu")), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCreateChannelByName(kApduLun + 1, Name("apdu")), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(IFDHCreateChannelByName(kDualLun + 2, Name("dual")), IFD_NO_SUCH_DEVICE);
}

TEST_F(HandlerTest, ReaderCapabilities) {
    RESPONSECODE rc = 0;
    EXPECT_EQ(Capability(kApduLun, TAG_IFD_SLOTS_NUMBER, &rc), Bytes{1});
    EXPECT_EQ(Capability(kDualLun, TAG_IFD_SLOTS_NUMBER, &rc), Bytes{2});
    // The two thread answers belong together: pcscd may call different readers at the same time,
    // but must not call two slots of one reader at the same time.
    EXPECT_EQ(Capability(kApduLun, TAG_IFD_THREAD_SAFE, &rc), Bytes{1});
    EXPECT_EQ(Capability(kApduLun, TAG_IFD_SLOT_THREAD_SAFE, &rc), Bytes{0});
    // The value is the address of a function pcscd calls later, so its size is that of a pointer.
    EXPECT_EQ(Capability(kApduLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &rc).size(), sizeof(void*));
    EXPECT_EQ(Capability(kApduLun, TAG_IFD_STOP_POLLING_THREAD, &rc).size(), sizeof(void*));
    const Bytes vendor = Capability(kApduLun, SCARD_ATTR_VENDOR_NAME, &rc);
    EXPECT_EQ(std::string(vendor.begin(), vendor.end()), "Orvan");
    // Refusals: an unknown handler tag, an attribute the driver does not answer, no room.
    Capability(kApduLun, 0x0FFF, &rc);
    EXPECT_EQ(rc, IFD_ERROR_TAG);
    Capability(kApduLun, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, &rc);
    EXPECT_EQ(rc, IFD_ERROR_TAG);
    // The name takes five bytes and the room is three: the call is refused instead of returning a
    // shortened name.
    Capability(kApduLun, SCARD_ATTR_VENDOR_NAME, &rc, 3);
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    // The only attribute the driver lets a caller set, and one it does not.
    DWORD one = 1;
    EXPECT_EQ(IFDHSetCapabilities(kApduLun, 0x7FFF0007, sizeof one, reinterpret_cast<PUCHAR>(&one)), IFD_SUCCESS);
    EXPECT_EQ(IFDHSetCapabilities(kApduLun, SCARD_ATTR_VENDOR_NAME, sizeof one, reinterpret_cast<PUCHAR>(&one)),
              IFD_ERROR_TAG);
    EXPECT_EQ(IFDHSetCapabilities(kApduLun, TAG_IFD_SLOTS_NUMBER, sizeof one, reinterpret_cast<PUCHAR>(&one)),
              IFD_ERROR_TAG);
}

// Follows one card through cold start, reset, power down and reset again. The order matters,
// because each ATR check depends on the power state the step before it left.
TEST_F(HandlerTest, PowerKeepsTheAtrUntilPowerDownAndPresenceFollowsTheSlot) {
    RESPONSECODE rc = 0;
    EXPECT_EQ(IFDHICCPresence(kApduLun), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHICCPresence(kDualLun + 1), IFD_ICC_NOT_PRESENT);
    EXPECT_TRUE(Capability(kApduLun, TAG_IFD_ATR, &rc).empty());
    EXPECT_EQ(PowerUp(kApduLun, SCARD_PROTOCOL_T1), kT1Atr);
    EXPECT_EQ(Capability(kApduLun, TAG_IFD_ATR, &rc), kT1Atr);
    EXPECT_EQ(Capability(kApduLun, SCARD_ATTR_ATR_STRING, &rc), kT1Atr);
    // One byte less than the ATR needs: six bytes of room for seven.
    Capability(kApduLun, TAG_IFD_ATR, &rc, kT1Atr.size() - 1);
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);

    UCHAR atr[MAX_ATR_SIZE] = {};
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kApduLun, IFD_RESET, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kT1Atr);
    // The reset has set the length to the ATR's seven bytes, so it is restored before the next
    // call.
    length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kApduLun, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(Capability(kApduLun, TAG_IFD_ATR, &rc).empty());
    // A warm reset of an unpowered card powers it up.
    length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kApduLun, IFD_RESET, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kT1Atr);

    length = sizeof atr;
    // This slot is empty, so powering it fails as a power action. An action code the handler does
    // not know, as in the last check, gets a different result.
    EXPECT_EQ(IFDHPowerICC(kDualLun, IFD_POWER_UP, atr, &length), IFD_ERROR_POWER_ACTION);
    length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(kApduLun, 999, atr, &length), IFD_NOT_SUPPORTED);
}

TEST_F(HandlerTest, ProtocolSelectionAndTransmitOnT1) {
    PowerUp(kApduLun, SCARD_PROTOCOL_T1);
    // The refusal must not disturb the T=1 selection made at power-up: the two commands after it
    // still succeed.
    EXPECT_EQ(IFDHSetProtocolParameters(kApduLun, SCARD_PROTOCOL_RAW, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    Bytes response;
    EXPECT_EQ(Transmit(kApduLun, 1, kSelectEf, &response), IFD_SUCCESS);
    EXPECT_EQ(response, kOk);
    EXPECT_EQ(Transmit(kApduLun, 1, kRead4, &response), IFD_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x00, 0x01, 0x02, 0x03, 0x90, 0x00}));
    // Refusals: no room for the answer; a header naming a protocol the card is not bound to; a
    // protocol pcscd does not know; a card powered down.
    EXPECT_EQ(Transmit(kApduLun, 1, kRead4, &response, 5), IFD_ERROR_INSUFFICIENT_BUFFER);
    // The second argument is the protocol number put in the header. The card was bound to T=1
    // above, so 0 does not match.
    EXPECT_EQ(Transmit(kApduLun, 0, kRead4, &response), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(Transmit(kApduLun, 7, kRead4, &response), IFD_PROTOCOL_NOT_SUPPORTED);
    UCHAR atr[MAX_ATR_SIZE] = {};
    DWORD length = sizeof atr;
    ASSERT_EQ(IFDHPowerICC(kApduLun, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS);
    // Any failure will do here; the test does not fix which code a card without power gives.
    EXPECT_NE(Transmit(kApduLun, 1, kRead4, &response), IFD_SUCCESS);
}

// In T=0 one command cannot both send data and ask for an answer. The nine bytes are a four-byte
// header, Lc 3, three data bytes and Le 3. Without the Le they go out as case 3, the card answers
// 61 03, and a GET RESPONSE for three bytes fetches the data. The ten-byte command at the end does
// not fit this count (4 + 1 + 3 + 1 = 9).
TEST_F(HandlerTest, T0CardTakesACase4CommandAsCase3AndAnnouncesItsAnswer) {
    UCHAR atr[MAX_ATR_SIZE] = {};
    DWORD length = sizeof atr;
    // Powers up without naming a protocol, so the selections below are the first this card sees.
    ASSERT_EQ(IFDHPowerICC(kTpduLun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kT0Atr);
    // The card offers T=0 only; the refusal leaves it negotiable, and T=0 is selected after it.
    EXPECT_EQ(IFDHSetProtocolParameters(kTpduLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(kTpduLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    Bytes response;
    EXPECT_EQ(Transmit(kTpduLun, 0, {0x80, 0xEE, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x03}, &response), IFD_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x61, 0x03}));
    EXPECT_EQ(Transmit(kTpduLun, 0, {0x00, 0xC0, 0x00, 0x00, 0x03}, &response), IFD_SUCCESS);
    EXPECT_EQ(response, (Bytes{0xAA, 0xBB, 0xCC, 0x90, 0x00}));
    // A command whose Lc does not match its data stays as it is, and the driver refuses it.
    EXPECT_EQ(Transmit(kTpduLun, 0, {0x80, 0xEE, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x03, 0x00}, &response),
              IFD_COMMUNICATION_ERROR);
}

TEST_F(HandlerTest, ControlCodes) {
    PowerUp(kApduLun, SCARD_PROTOCOL_T1);
    RESPONSECODE rc = 0;
    // One entry: tag 0x13, length 4, then a control code with its high byte first. 0x42000DAC is
    // 0x42000000 + 3500, the value of SCARD_CTL_CODE(3500) in pcsc-lite, so the feature announced
    // here is the escape sent below.
    EXPECT_EQ(Control(kApduLun, CM_IOCTL_GET_FEATURE_REQUEST, {}, &rc), (Bytes{0x13, 0x04, 0x42, 0x00, 0x0D, 0xAC}));
    EXPECT_EQ(rc, IFD_SUCCESS);
    // The entry is six bytes long, so a room of five is refused with no partial entry.
    EXPECT_TRUE(Control(kApduLun, CM_IOCTL_GET_FEATURE_REQUEST, {}, &rc, 5).empty());
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    // The escape, by pcsc-lite's code and by the device's own.
    EXPECT_EQ(Control(kApduLun, SCARD_CTL_CODE(3500), {1, 2, 3}, &rc), (Bytes{1, 2, 3}));
    EXPECT_EQ(rc, IFD_SUCCESS);
    // The same function number in the device's own form: 0x310000 + 3500 * 4 = 0x3136B0.
    EXPECT_EQ(Control(kApduLun, 0x3136B0, {4, 5}, &rc), (Bytes{4, 5}));
    EXPECT_EQ(rc, IFD_SUCCESS);
    struct Refused {
        DWORD code;
        RESPONSECODE rc;
    };
    const Refused refusals[] = {
        {SCARD_CTL_CODE(10), IFD_ERROR_NOT_SUPPORTED},  // IS_PRESENT: the card waits are pcscd's polling
        {0x310040, IFD_ERROR_NOT_SUPPORTED},            // the cancel of a card wait
        {SCARD_CTL_CODE(99), IFD_ERROR_NOT_SUPPORTED},  // outside the vendor range: the driver refuses it
        {0x12345678, IFD_ERROR_NOT_SUPPORTED},          // another device type
        {SCARD_CTL_CODE(3999), IFD_ERROR_INSUFFICIENT_BUFFER},  // "Vendor IOCTL" needs 26 bytes
    };
    // No case sends input, and each has eight bytes of room. That is too little for the 26 the
    // last one needs, so it fails for lack of space, not as an unknown code.
    for (const Refused& refused : refusals) {
        SCOPED_TRACE(refused.code);
        EXPECT_TRUE(Control(kApduLun, refused.code, {}, &rc, 8).empty());
        EXPECT_EQ(rc, refused.rc);
    }
}

}  // namespace
