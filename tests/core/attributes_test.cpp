/*
 * Exercises the get- and set-attribute requests of a reader against a context filled with known
 * values. The fixture writes those values straight into the reader's context, and a test then
 * sends a tag through the request path and compares status, byte count and output buffer with what
 * was stored. Several tests change the card state between requests, because it decides whether an
 * attribute is readable. Much of the checking concerns which error wins when the state, the stored
 * value and the buffer size are wrong together. Output bytes the request should leave alone are
 * expected to read 0xEE.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "recording_reader.h"

namespace {

// GoogleTest builds a new fixture for every test, so a test may overwrite the context freely
// without affecting the next one.
class AttributeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(reader.setUpStatus, STATUS_SUCCESS);
        ReaderContext& c = reader.context;
        c.attrVendorName = {5, "Orvan"};
        c.attrIfdType = {8, "Q30U CCI"};
        c.unitNumber = 3;
        // The three parts come back packed into one DWORD with the first in the low word: 0x04 <<
        // 24 | 0x03 << 16 | 0x0102 gives the 0x04030102 expected in dwordCases.
        c.ifdVersion = {0x0102, 0x03, 0x04};
        // The reader type goes into the high word of the channel id and the channel number into
        // the low word, so USB (0x20) with channel 7 reads as 0x00200007.
        c.readerCaps.readerType = SCARD_READER_TYPE_USB;
        c.readerCaps.channelNumber = 7;
        c.readerCaps.supportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        c.readerCaps.defaultClock = 3580;
        c.readerCaps.maxClock = 4800;
        c.readerCaps.defaultDataRate = 9600;
        c.readerCaps.maxDataRate = 344086;
        c.readerCaps.maxIfsd = 254;
        c.readerCaps.powerManagement = 1;
        c.readerCaps.mechanicalCharacteristics = 0x10;
        // Starts in a state where the card's own values are readable; tests that need a lower
        // state set it themselves.
        c.readerCaps.cardState = SCARD_SPECIFIC;
        reader.StoreAtr({0x3B, 0x80, 0x01, 0x81});
        c.cardCaps.activeProtocol = SCARD_PROTOCOL_T1;
        c.cardCaps.fl = 1;
        c.cardCaps.dl = 3;
        c.cardCaps.extraGuardTime = 2;
        c.cardCaps.waitingInteger = 10;
        c.cardCaps.bwi = 4;
        c.cardCaps.cwi = 13;
        c.cardCaps.edc = 1;
        c.t1.currentIfsc = 32;
        c.t1.ifsd = 254;
    }
    // Sends the tag as a four-byte input. An outputSize of 0 offers an empty buffer, while
    // NO_BUFFER is a separate case.
    Reply Get(DWORD tag, int outputSize = 64) {
        return reader.Request(IOCTL_SMARTCARD_GET_ATTRIBUTE, Dword(tag), outputSize);
    }
    // Returns a reference so that tests can assign the state directly, without going through a
    // request.
    DWORD& CardState() { return reader.context.readerCaps.cardState; }
    RecordingReader reader;
};

struct DwordCase {
    DWORD tag;
    DWORD value;
    // True for values that describe the inserted card; these are refused with
    // STATUS_INVALID_DEVICE_STATE below SCARD_NEGOTIABLE.
    bool needsCard;
};

// The expected values mirror SetUp, so a change there must be repeated here. Some are looked up
// rather than copied: fl 1 gives 5000 and 372, and dl 3 stands for D = 4, reported in 64ths as
// 256.
const DwordCase dwordCases[] = {
    {SCARD_ATTR_VENDOR_IFD_VERSION, 0x04030102, false},
    {SCARD_ATTR_CHANNEL_ID, 0x00200007, false},
    {SCARD_ATTR_ASYNC_PROTOCOL_TYPES, 3, false},
    {SCARD_ATTR_DEFAULT_CLK, 3580, false},
    {SCARD_ATTR_MAX_CLK, 4800, false},
    {SCARD_ATTR_DEFAULT_DATA_RATE, 9600, false},
    {SCARD_ATTR_MAX_DATA_RATE, 344086, false},
    {SCARD_ATTR_MAX_IFSD, 254, false},
    {SCARD_ATTR_POWER_MGMT_SUPPORT, 1, false},
    {SCARD_ATTR_CHARACTERISTICS, 0x10, false},
    {SCARD_ATTR_DEVICE_UNIT, 3, false},
    {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_PROTOCOL_T1, true},
    {SCARD_ATTR_CURRENT_CLK, 5000, true},  // fmax of FI 1, in kHz
    {SCARD_ATTR_CURRENT_F, 372, true},
    {SCARD_ATTR_CURRENT_D, 4 * 64, true},
    {SCARD_ATTR_CURRENT_N, 2, true},
    {SCARD_ATTR_CURRENT_W, 10, true},
    {SCARD_ATTR_CURRENT_IFSC, 32, true},
    {SCARD_ATTR_CURRENT_IFSD, 254, true},
    {SCARD_ATTR_CURRENT_BWT, 4, true},
    {SCARD_ATTR_CURRENT_CWT, 13, true},
    {SCARD_ATTR_CURRENT_EBC_ENCODING, 1, true},
};

TEST_F(AttributeTest, DwordAttributes) {
    for (const DwordCase& c : dwordCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "tag 0x" << c.tag);
        // Must be set again on each pass, because the end of the loop body leaves the state at
        // SCARD_PRESENT.
        CardState() = SCARD_NEGOTIABLE;
        // One byte more than a DWORD needs, so that the fifth byte shows whether the request wrote
        // past its four.
        const Reply reply = Get(c.tag, 5);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.bytesReturned, 4u);
        EXPECT_EQ(DwordAt(reply.output), c.value);
        EXPECT_EQ(reply.output[4], 0xEE);

        // One byte short is refused outright, with no partial value accepted.
        EXPECT_EQ(Get(c.tag, 3).status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Get(c.tag, NO_BUFFER).status, STATUS_BUFFER_TOO_SMALL);

        // Below SCARD_NEGOTIABLE the card's values are refused, before the buffer is looked at.
        CardState() = SCARD_PRESENT;
        const NTSTATUS early = c.needsCard ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
        EXPECT_EQ(Get(c.tag, 4).status, early);
        // With both the state and the buffer wrong, a card value reports the state. A reader value
        // has no state to fail on and so reaches the buffer check.
        EXPECT_EQ(Get(c.tag, NO_BUFFER).status, c.needsCard ? early : STATUS_BUFFER_TOO_SMALL);
    }
}

// Lengths count the characters alone, without a terminator: "Orvan" needs exactly 5 bytes, and 4
// are too few.
TEST_F(AttributeTest, TextAttributesReturnTheirStoredLength) {
    struct Case {
        DWORD tag;
        std::vector<UCHAR> text;
    };
    const Case cases[] = {
        {SCARD_ATTR_VENDOR_NAME, {'O', 'r', 'v', 'a', 'n'}},
        {SCARD_ATTR_VENDOR_IFD_TYPE, {'Q', '3', '0', 'U', ' ', 'C', 'C', 'I'}},
    };
    // The lowest state shows that the reader's texts do not depend on a card.
    CardState() = SCARD_UNKNOWN;
    for (const Case& c : cases) {
        const int length = static_cast<int>(c.text.size());
        const Reply reply = Get(c.tag, length);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.output, c.text);
        EXPECT_EQ(reply.bytesReturned, c.text.size());
        EXPECT_EQ(Get(c.tag, length - 1).status, STATUS_BUFFER_TOO_SMALL);
    }
    // An overlong stored length still returns no more than the 32 bytes of text.
    reader.context.attrVendorName.length = 0xFFFF;
    // The buffer is larger than the text field, so the limit on the result can only come from the
    // field and not from the space offered.
    const Reply clipped = Get(SCARD_ATTR_VENDOR_NAME, 100);
    EXPECT_EQ(clipped.status, STATUS_SUCCESS);
    EXPECT_EQ(clipped.bytesReturned, VENDOR_TEXT_SIZE);
}

// SetUp leaves the serial number unset. The missing buffer in the first request shows that
// emptiness is judged before the buffer; once a serial is stored, a short buffer is reported as
// such.
TEST_F(AttributeTest, SerialNumberIsNotSupportedWhileEmpty) {
    EXPECT_EQ(Get(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, NO_BUFFER).status, STATUS_NOT_SUPPORTED);
    reader.context.ifdSerialNumber = {4, "A123"};
    const Reply reply = Get(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.output, (std::vector<UCHAR>{'A', '1', '2', '3'}));
    EXPECT_EQ(Get(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, 3).status, STATUS_BUFFER_TOO_SMALL);
}

// D is reported multiplied by 64 so that its fractions stay whole numbers: 1/2 becomes 32, 1/64
// becomes 1 and 20 becomes 1280.
TEST_F(AttributeTest, CurrentDAndClockFollowTheConversionTables) {
    struct Case {
        UCHAR fl, dl;
        DWORD tag;
        NTSTATUS status;
        DWORD value;
    };
    // Index 16 is refused for both fl and dl, and larger values such as 200 and 255 are too.
    // Inside the range the two differ: dl 0 and 7 have no usable D and are refused, whereas fl 7
    // succeeds with an F of 0.
    const Case cases[] = {
        {1, 1, SCARD_ATTR_CURRENT_D, STATUS_SUCCESS, 64},
        {1, 10, SCARD_ATTR_CURRENT_D, STATUS_SUCCESS, 32},      // D = 1/2
        {1, 15, SCARD_ATTR_CURRENT_D, STATUS_SUCCESS, 1},       // D = 1/64
        {1, 9, SCARD_ATTR_CURRENT_D, STATUS_SUCCESS, 20 * 64},  // D = 20
        {1, 7, SCARD_ATTR_CURRENT_D, STATUS_UNRECOGNIZED_MEDIA, 0},
        {1, 0, SCARD_ATTR_CURRENT_D, STATUS_UNRECOGNIZED_MEDIA, 0},
        {1, 16, SCARD_ATTR_CURRENT_D, STATUS_UNRECOGNIZED_MEDIA, 0},
        {1, 255, SCARD_ATTR_CURRENT_D, STATUS_UNRECOGNIZED_MEDIA, 0},
        {13, 1, SCARD_ATTR_CURRENT_CLK, STATUS_SUCCESS, 20000},
        {0, 1, SCARD_ATTR_CURRENT_CLK, STATUS_SUCCESS, 9},  // 9600 Hz, rounded down
        {0, 1, SCARD_ATTR_CURRENT_F, STATUS_SUCCESS, 1},
        {9, 1, SCARD_ATTR_CURRENT_F, STATUS_SUCCESS, 512},
        {7, 1, SCARD_ATTR_CURRENT_F, STATUS_SUCCESS, 0},
        {16, 1, SCARD_ATTR_CURRENT_F, STATUS_UNRECOGNIZED_MEDIA, 0},
        {200, 1, SCARD_ATTR_CURRENT_CLK, STATUS_UNRECOGNIZED_MEDIA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "fl " << int(c.fl) << " dl " << int(c.dl) << std::hex << " tag 0x" << c.tag);
        reader.context.cardCaps.fl = c.fl;
        reader.context.cardCaps.dl = c.dl;
        // A refused row leaves the state at SCARD_PRESENT, so it has to be raised again before the
        // next one.
        CardState() = SCARD_SPECIFIC;
        const Reply reply = Get(c.tag, 4);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(DwordAt(reply.output), c.value);
        } else {
            // The table row is judged before the buffer, after the state.
            EXPECT_EQ(Get(c.tag, NO_BUFFER).status, c.status);
            CardState() = SCARD_PRESENT;
            // The same bad index now reports the state instead, which proves that the state is
            // checked first.
            EXPECT_EQ(Get(c.tag, 4).status, STATUS_INVALID_DEVICE_STATE);
        }
    }
}

// The answer is a single byte: 0 without a card, 1 for a card that is present, and 2 from
// SCARD_SWALLOWED upwards. Only the unknown state is refused, since nothing can be said about
// presence there.
TEST_F(AttributeTest, IccPresenceFollowsTheCardState) {
    struct Case {
        DWORD cardState;
        NTSTATUS status;
        UCHAR value;
    };
    const Case cases[] = {
        {SCARD_UNKNOWN, STATUS_INVALID_DEVICE_STATE, 0},
        {SCARD_ABSENT, STATUS_SUCCESS, 0},
        {SCARD_PRESENT, STATUS_SUCCESS, 1},
        {SCARD_SWALLOWED, STATUS_SUCCESS, 2},
        {SCARD_NEGOTIABLE, STATUS_SUCCESS, 2},
        {SCARD_SPECIFIC, STATUS_SUCCESS, 2},
    };
    for (const Case& c : cases) {
        CardState() = c.cardState;
        // The second byte must keep its 0xEE, showing that one byte is written and not a DWORD.
        const Reply reply = Get(SCARD_ATTR_ICC_PRESENCE, 2);
        EXPECT_EQ(reply.status, c.status) << "state " << c.cardState;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(reply.output, (std::vector<UCHAR>{c.value, 0xEE}));
            EXPECT_EQ(reply.bytesReturned, 1u);
        }
    }
    CardState() = SCARD_UNKNOWN;
    EXPECT_EQ(Get(SCARD_ATTR_ICC_PRESENCE, NO_BUFFER).status, STATUS_INVALID_DEVICE_STATE);
    // An absent card is a valid answer here, so the request gets past the state check and fails on
    // the empty buffer.
    CardState() = SCARD_ABSENT;
    EXPECT_EQ(Get(SCARD_ATTR_ICC_PRESENCE, 0).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(AttributeTest, InterfaceStatusAndIccType) {
    struct Case {
        DWORD tag;
        DWORD cardState;
        DWORD activeProtocol;
        NTSTATUS status;
        UCHAR value;
    };
    // Interface status succeeds even in the unknown state and turns to 0xFF from SCARD_SWALLOWED
    // on. The ICC type needs at least SCARD_NEGOTIABLE and is 1 for T=0 and T=1 alike, but 0 for
    // raw or no protocol.
    const Case cases[] = {
        {SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_UNKNOWN, 0, STATUS_SUCCESS, 0},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_PRESENT, 0, STATUS_SUCCESS, 0},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_SWALLOWED, 0, STATUS_SUCCESS, 0xFF},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_SPECIFIC, 0, STATUS_SUCCESS, 0xFF},
        {SCARD_ATTR_ICC_TYPE_PER_ATR, SCARD_SPECIFIC, SCARD_PROTOCOL_T0, STATUS_SUCCESS, 1},
        {SCARD_ATTR_ICC_TYPE_PER_ATR, SCARD_NEGOTIABLE, SCARD_PROTOCOL_T1, STATUS_SUCCESS, 1},
        {SCARD_ATTR_ICC_TYPE_PER_ATR, SCARD_SPECIFIC, SCARD_PROTOCOL_RAW, STATUS_SUCCESS, 0},
        {SCARD_ATTR_ICC_TYPE_PER_ATR, SCARD_NEGOTIABLE, 0, STATUS_SUCCESS, 0},
        {SCARD_ATTR_ICC_TYPE_PER_ATR, SCARD_PRESENT, SCARD_PROTOCOL_T1, STATUS_INVALID_DEVICE_STATE, 0},
    };
    for (const Case& c : cases) {
        CardState() = c.cardState;
        reader.context.cardCaps.activeProtocol = c.activeProtocol;
        const Reply reply = Get(c.tag, 1);
        EXPECT_EQ(reply.status, c.status) << std::hex << c.tag << " state " << c.cardState;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(reply.output.at(0), c.value) << std::hex << c.tag << " state " << c.cardState;
        }
        // With an empty buffer a state error still wins; rows that would otherwise succeed report
        // the buffer.
        EXPECT_EQ(Get(c.tag, 0).status, c.status == STATUS_SUCCESS ? STATUS_BUFFER_TOO_SMALL : c.status);
    }
}

// The order is the reverse of the other card values, so the buffer check cannot simply be shared
// with them.
TEST_F(AttributeTest, AtrStringChecksTheBufferBeforeTheState) {
    const std::vector<UCHAR> atr = {0x3B, 0x8A, 0x80, 0x01, 0x00, 0x31, 0xC1, 0x73, 0xC8, 0x40, 0x00, 0x00};
    reader.StoreAtr(atr);
    CardState() = SCARD_PRESENT;
    // Both errors apply, 10 bytes for a 12-byte ATR and too low a state, and the buffer is the one
    // reported. With 12 bytes the state error shows.
    EXPECT_EQ(Get(SCARD_ATTR_ATR_STRING, 10).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Get(SCARD_ATTR_ATR_STRING, 12).status, STATUS_INVALID_DEVICE_STATE);
    CardState() = SCARD_NEGOTIABLE;
    const Reply reply = Get(SCARD_ATTR_ATR_STRING, 12);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.output, atr);
    EXPECT_EQ(reply.bytesReturned, 12u);

    // A stored length beyond the ATR field returns no more than the field.
    reader.context.cardCaps.atrLength = 200;
    // 255 bytes exceed even the false length of 200, so neither the buffer nor the stored length
    // sets the limit.
    const Reply clipped = Get(SCARD_ATTR_ATR_STRING, 255);
    EXPECT_EQ(clipped.status, STATUS_SUCCESS);
    EXPECT_EQ(clipped.bytesReturned, MAX_ATR_LENGTH);
}

TEST_F(AttributeTest, UnknownTagsAreNotSupported) {
    struct Case {
        std::vector<UCHAR> input;
    };
    const Case cases[] = {
        {{}},                                        // no input: tag 0
        {{0x00, 0x01}},                              // shorter than a tag: tag 0
        {Dword(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST)},  // may be set, not read
        {Dword(0x00090302)},
        {Dword(0xFFFFFFFF)},
    };
    for (const Case& c : cases) {
        // Bypasses Get, which would always send a complete four-byte tag.
        const Reply reply = reader.Request(IOCTL_SMARTCARD_GET_ATTRIBUTE, c.input, 64);
        EXPECT_EQ(reply.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(reply.lastError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        EXPECT_EQ(reply.bytesReturned, 0u);
    }
}

TEST_F(AttributeTest, OnlyTheIfsRequestSuppressionCanBeSet) {
    reader.context.t1.state = 0;
    std::vector<UCHAR> withValue = Dword(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST);
    // The set request takes the tag followed by its value, here a single byte, and the effect is
    // visible as t1.state going from 0 to 1.
    withValue.push_back(0x01);
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_SET_ATTRIBUTE, withValue).status, STATUS_SUCCESS);
    EXPECT_EQ(reader.context.t1.state, 1u);

    // Cleared again because the successful request left 1 there; otherwise the final check could
    // not show that refused requests leave the state alone.
    reader.context.t1.state = 0;
    for (const std::vector<UCHAR>& input :
         {std::vector<UCHAR>{}, Dword(SCARD_ATTR_VENDOR_NAME), Dword(0x7FFF0006)}) {
        EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_SET_ATTRIBUTE, input).status, STATUS_NOT_SUPPORTED);
    }
    EXPECT_EQ(reader.context.t1.state, 0u);
}

}  // namespace
