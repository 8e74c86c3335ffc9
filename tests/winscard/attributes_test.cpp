// SCardGetAttrib and SCardSetAttrib over the q30u driver: every attribute the driver answers, as
// the simulated reader's descriptors and the card's ATR give it; the size query, allocation by the
// call, a short buffer, and the refusals.
#include <cstring>

#include "handle_refusals.h"

namespace {

class Attributes : public HandleRefusalTest {};

// Leaves the null character out, because the driver's own strings are expected without one, unlike
// the friendly names.
Bytes Text(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

struct AttributeRead {
    PCSC_LONG result;
    Bytes value;
};

// Reads through a fixed 64-byte buffer, so a longer value would show up as a failing result rather
// than a cut one. A failed read gives an empty value, which is why the refused rows of the table
// below expect {}.
AttributeRead ReadAttribute(SCARDHANDLE card, PCSC_DWORD tag) {
    BYTE value[64] = {};
    PCSC_DWORD length = sizeof value;
    const PCSC_LONG result = SCardGetAttrib(card, tag, value, &length);
    return {result, result == SCARD_S_SUCCESS ? Bytes(value, value + length) : Bytes()};
}

// The text in 16-bit characters, little-endian, with its null character.
Bytes WideText(const char* text) {
    Bytes bytes;
    for (const char* c = text;; ++c) {
        bytes.push_back(static_cast<BYTE>(*c));
        bytes.push_back(0);
        // The test comes after both bytes are stored, so the terminator is included: "A" gives 41
        // 00 00 00. The zero high byte makes this right for ASCII text only.
        if (*c == 0) {
            return bytes;
        }
    }
}

// A T=1 card whose TB3 asks for BWI 13 and CWI 5, in specific mode.
Bytes Bwi13Atr() {
    // TB3 is 0xD5, with BWI in the high half and CWI in the low half. The last byte is the check
    // byte TCK, the XOR of everything after the first byte: 80^81^31^FE^D5 = 1B. It has to be
    // worked out again whenever another byte changes.
    return {0x3B, 0x80, 0x81, 0x31, 0xFE, 0xD5, 0x1B};
}

TEST_F(Attributes, EveryAttributeTheDriverAnswers) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    // The card's IFSC is in use from the first T=1 exchange on.
    ASSERT_EQ(TransmitApdu(handle, kPcscProtocolT1, EchoCommand({0x01})).result, SCARD_S_SUCCESS);
    // The channel attribute carries the reader type in its high word and the channel number in its
    // low word, so the expected value is 0x00200000.
    const DWORD usbReader = 0x20;  // reader type USB, channel 0
    struct Case {
        const char* what;
        PCSC_DWORD tag;
        PCSC_LONG result;
        Bytes value;
    };
    // Clocks are in kHz and data rates in bits per second. The default rate is 4,000,000 / 372 =
    // 10752.7, cut to 10752; the maximum is 32 times the unrounded rate, 344086.02, cut to 344086.
    // Protocols 3 is the T=0 bit and the T=1 bit together. The current D of 64 stands for D = 1.
    // The current clock is the limit that goes with Fi and not the reader's real 4000, so the two
    // rows differ on purpose.
    const Case cases[] = {
        {"vendor name", SCARD_ATTR_VENDOR_NAME, SCARD_S_SUCCESS, Text("Orvan")},
        {"IFD type", SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_S_SUCCESS, Text("VX30U Smart Card Reader")},
        {"serial number: none for this model", SCARD_ATTR_VENDOR_IFD_SERIAL_NO, SCARD_E_UNSUPPORTED_FEATURE, {}},
        {"channel", SCARD_ATTR_CHANNEL_ID, SCARD_S_SUCCESS, DwordBytes(usbReader << 16)},
        {"protocols", SCARD_ATTR_ASYNC_PROTOCOL_TYPES, SCARD_S_SUCCESS, DwordBytes(3)},
        {"default clock", SCARD_ATTR_DEFAULT_CLK, SCARD_S_SUCCESS, DwordBytes(4000)},
        {"maximum clock", SCARD_ATTR_MAX_CLK, SCARD_S_SUCCESS, DwordBytes(4000)},
        {"default data rate", SCARD_ATTR_DEFAULT_DATA_RATE, SCARD_S_SUCCESS, DwordBytes(10752)},
        {"maximum data rate", SCARD_ATTR_MAX_DATA_RATE, SCARD_S_SUCCESS, DwordBytes(344086)},
        {"maximum IFSD", SCARD_ATTR_MAX_IFSD, SCARD_S_SUCCESS, DwordBytes(254)},
        {"characteristics", SCARD_ATTR_CHARACTERISTICS, SCARD_S_SUCCESS, DwordBytes(0)},
        {"current protocol", SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_S_SUCCESS, DwordBytes(kPcscProtocolT1)},
        {"current clock: fmax of Fi 372", SCARD_ATTR_CURRENT_CLK, SCARD_S_SUCCESS, DwordBytes(5000)},
        {"current F", SCARD_ATTR_CURRENT_F, SCARD_S_SUCCESS, DwordBytes(372)},
        {"current D, in 64ths", SCARD_ATTR_CURRENT_D, SCARD_S_SUCCESS, DwordBytes(64)},
        {"current N", SCARD_ATTR_CURRENT_N, SCARD_S_SUCCESS, DwordBytes(0)},
        {"current IFSC", SCARD_ATTR_CURRENT_IFSC, SCARD_S_SUCCESS, DwordBytes(254)},
        {"current BWI", SCARD_ATTR_CURRENT_BWT, SCARD_S_SUCCESS, DwordBytes(4)},
        {"current CWI", SCARD_ATTR_CURRENT_CWT, SCARD_S_SUCCESS, DwordBytes(5)},
        {"current EDC: LRC", SCARD_ATTR_CURRENT_EBC_ENCODING, SCARD_S_SUCCESS, DwordBytes(0)},
        {"presence: in place for use", SCARD_ATTR_ICC_PRESENCE, SCARD_S_SUCCESS, {2}},
        {"interface active", SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_S_SUCCESS, {0xFF}},
        {"ATR", SCARD_ATTR_ATR_STRING, SCARD_S_SUCCESS, SimT1CardAtr()},
        {"ISO 7816 card", SCARD_ATTR_ICC_TYPE_PER_ATR, SCARD_S_SUCCESS, {1}},
        // The display name is the resource manager's: the reader's name with its null character.
        {"friendly name", kPcscAttrFriendlyNameA, SCARD_S_SUCCESS,
         Bytes(kQ30uName, kQ30uName + std::strlen(kQ30uName) + 1)},
        {"friendly name, wide", kPcscAttrFriendlyNameW, SCARD_S_SUCCESS, WideText(kQ30uName)},
        {"unknown tag", 0x00071234, SCARD_E_UNSUPPORTED_FEATURE, {}},
    };
    for (const Case& c : cases) {
        const AttributeRead read = ReadAttribute(handle, c.tag);
        EXPECT_EQ(read.result, c.result) << c.what;
        EXPECT_EQ(read.value, c.value) << c.what;
    }
    // For these tags only the size of a DWORD is checked, so a change of their values does not
    // fail the test.
    for (PCSC_DWORD tag : {SCARD_ATTR_VENDOR_IFD_VERSION, SCARD_ATTR_POWER_MGMT_SUPPORT, SCARD_ATTR_CURRENT_W,
                           SCARD_ATTR_CURRENT_IFSD, SCARD_ATTR_DEVICE_UNIT}) {
        EXPECT_EQ(ReadAttribute(handle, tag).value.size(), 4u) << std::hex << tag;
    }
}

TEST_F(Attributes, SizeQueryAllocationAndShortBuffer) {
    PlugReader(std::make_shared<SimIsoCard>());
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    const Bytes atr = SimT1CardAtr();

    PCSC_DWORD length = 0;
    ASSERT_EQ(SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, atr.size()) << "a null buffer asks for the size";

    BYTE* allocated = nullptr;
    // With this length the call takes the buffer argument as the address of a pointer, hence the
    // cast. It allocates the memory itself and replaces the length with the real size, and the
    // block has to be given back with SCardFreeMemory.
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, reinterpret_cast<BYTE*>(&allocated), &length),
              SCARD_S_SUCCESS);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(Bytes(allocated, allocated + length), atr);
    EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_S_SUCCESS);

    // The fill value makes any write visible. The length passed is 2 although the array holds 4,
    // so the call must go by the length it is told.
    BYTE shortBuffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    length = 2;
    EXPECT_EQ(SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, shortBuffer, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, atr.size()) << "the size it needs";
    EXPECT_EQ(shortBuffer[0], 0xEE) << "nothing written";
    EXPECT_EQ(SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, shortBuffer, nullptr), SCARD_E_INVALID_PARAMETER);
}

TEST_F(Attributes, RefusalsOfAHandle) {
    ExpectRefusals("SCardGetAttrib", [](SCARDHANDLE card) {
        // A live handle answers this tag, as the first test shows, so a refusal here comes from
        // the state of the handle and not from the attribute.
        return ReadAttribute(card, SCARD_ATTR_VENDOR_NAME).result;
    }, {SCARD_E_INVALID_HANDLE, SCARD_E_INVALID_HANDLE, SCARD_W_REMOVED_CARD, SCARD_E_READER_UNAVAILABLE});
}

// The T=1 block waiting integer 13 of the ATR reaches the attribute; its waiting time (2^13 tenths
// of a second and 11 etu) is formed without wrapping, so the exchange runs normally.
TEST_F(Attributes, BlockWaitingIndexThirteenIsReported) {
    SimIsoCardConfig config;
    config.atr = Bwi13Atr();
    PlugReader(std::make_shared<SimIsoCard>(config));
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    // ISO 7816-3 defines BWI only up to 9, yet the ATR's value is expected back as it stands, not
    // clamped. 2^13 tenths of a second is about 819 seconds, so the echo below finishes long
    // before such a wait could run out.
    EXPECT_EQ(ReadAttribute(handle, SCARD_ATTR_CURRENT_BWT).value, DwordBytes(13));
    EXPECT_EQ(ReadAttribute(handle, SCARD_ATTR_CURRENT_CWT).value, DwordBytes(5));
    EXPECT_EQ(TransmitApdu(handle, kPcscProtocolT1, EchoCommand({0x21})).response, WithStatus({0x21}, 0x90, 0x00));
}

TEST_F(Attributes, SetReachesTheDriver) {
    // The test keeps its own reference to the card so that it can read the recorded line
    // afterwards.
    auto card = std::make_shared<SimIsoCard>();
    PlugReader(card);
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    const BYTE on[] = {1};
    struct Case {
        const char* what;
        PCSC_DWORD tag;
        const BYTE* value;
        PCSC_DWORD length;
        PCSC_LONG result;
    };
    // A null value is accepted with length 0 but is a parameter error with length 1, so the two
    // rows differ only in the length. The accepted rows leave the attribute set on the driver.
    const Case cases[] = {
        {"T=1 IFS request suppressed", SCARD_ATTR_SUPRESS_T1_IFS_REQUEST, on, sizeof on, SCARD_S_SUCCESS},
        {"without a value", SCARD_ATTR_SUPRESS_T1_IFS_REQUEST, nullptr, 0, SCARD_S_SUCCESS},
        {"a read-only attribute", SCARD_ATTR_VENDOR_NAME, on, sizeof on, SCARD_E_UNSUPPORTED_FEATURE},
        {"a length without a value", SCARD_ATTR_SUPRESS_T1_IFS_REQUEST, nullptr, 1, SCARD_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SCardSetAttrib(handle, c.tag, c.value, c.length), c.result) << c.what;
    }

    // After a reset the first T=1 block is the S(IFS request), unless the attribute says otherwise.
    constexpr BYTE kIfsRequest = 0xC1;
    // The unsuppressed pass comes first on purpose: the table above has already set the attribute,
    // so this pass also shows that a reset clears it.
    for (bool suppressed : {false, true}) {
        PCSC_DWORD protocol = 0;
        ASSERT_EQ(SCardReconnect(handle, SCARD_SHARE_SHARED, kPcscProtocolT1, SCARD_RESET_CARD, &protocol),
                  SCARD_S_SUCCESS);
        if (suppressed) {
            // The attribute must be set after the reset, which would clear it, and before the
            // first exchange, which would already have sent the request.
            ASSERT_EQ(SCardSetAttrib(handle, SCARD_ATTR_SUPRESS_T1_IFS_REQUEST, on, sizeof on), SCARD_S_SUCCESS);
        }
        // Drops what the reset recorded, so that the first record on the line is the first block
        // of the exchange below.
        card->ClearLine();
        EXPECT_EQ(TransmitApdu(handle, protocol, EchoCommand({0x31})).response, WithStatus({0x31}, 0x90, 0x00));
        const std::vector<SimLineRecord> line = card->Line();
        ASSERT_FALSE(line.empty());
        ASSERT_GE(line[0].bytes.size(), 2u);
        // Byte 1 of a T=1 block is its PCB. Comparing two truth values covers both passes: the
        // request must be there when not suppressed and must be absent when suppressed.
        EXPECT_EQ(line[0].bytes[1] == kIfsRequest, !suppressed) << "suppressed: " << suppressed;
    }
}

TEST_F(Attributes, SetRefusalsOfAHandle) {
    ExpectRefusals("SCardSetAttrib", [](SCARDHANDLE card) {
        const BYTE value[] = {1};
        // The same tag and value succeed on a live handle in the test above, so only the handle
        // can be the cause of a refusal.
        return SCardSetAttrib(card, SCARD_ATTR_SUPRESS_T1_IFS_REQUEST, value, sizeof value);
    }, {SCARD_E_INVALID_HANDLE, SCARD_E_INVALID_HANDLE, SCARD_W_REMOVED_CARD, SCARD_E_READER_UNAVAILABLE});
}

}  // namespace
