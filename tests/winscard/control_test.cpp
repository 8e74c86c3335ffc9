// SCardControl over the q30u driver: the vendor escape to the reader, the driver's answer to other
// vendor codes, the standard smart-card I/O controls it takes, and the refusals.
#include <cstring>

#include "handle_refusals.h"

namespace {

class Control : public HandleRefusalTest {};

// The code that reaches the reader's escape handler; its neighbour 3501 is answered by the driver
// itself with VendorText.
constexpr PCSC_DWORD kEscape = SCARD_CTL_CODE(3500);

Bytes Joined(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The driver's answer to a vendor code it does not serve: "Vendor IOCTL" in 16-bit characters with
// their null.
Bytes VendorText() {
    Bytes text;
    // The loop has no condition of its own: it returns only after the null has been added too.
    // That gives 13 characters in 26 bytes, which is why an output of 8 bytes is too short for it
    // below.
    for (const char* c = "Vendor IOCTL"; ; c++) {
        text.push_back(static_cast<BYTE>(*c));
        text.push_back(0);
        if (*c == 0) {
            return text;
        }
    }
}

TEST_F(Control, ReachesTheDriverWithTheCodesItTakes) {
    SimCcidReader& reader = PlugReader(std::make_shared<SimIsoCard>());
    // The reader answers with the command reversed and 0x90 added, so 01 02 03 comes back as 03 02
    // 01 90. An answer that merely repeated the input could not pass.
    reader.SetEscapeHandler([](const std::vector<BYTE>& command) {
        std::vector<BYTE> answer(command.rbegin(), command.rend());
        answer.push_back(0x90);
        return answer;
    });
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    const Bytes echo = EchoCommand({0x5A});
    struct Case {
        const char* what;
        PCSC_DWORD code;
        Bytes input;
        PCSC_DWORD outputRoom;
        PCSC_LONG result;
        Bytes output;
    };
    // The transmit row puts an 8-byte header before the command: protocol 2 (T=1), then the
    // header's own length, 8, each as four bytes. The answer carries the same header before the
    // card's response.
    const Case cases[] = {
        {"vendor escape", kEscape, {0x01, 0x02, 0x03}, 64, SCARD_S_SUCCESS, {0x03, 0x02, 0x01, 0x90}},
        {"another vendor code", SCARD_CTL_CODE(3501), {}, 64, SCARD_S_SUCCESS, VendorText()},
        {"another vendor code, short output", SCARD_CTL_CODE(3501), {}, 8, SCARD_E_INSUFFICIENT_BUFFER, {}},
        {"card state", IOCTL_SMARTCARD_GET_STATE, {}, 4, SCARD_S_SUCCESS, DwordBytes(SCARD_SPECIFIC)},
        {"card state, short output", IOCTL_SMARTCARD_GET_STATE, {}, 2, SCARD_E_INSUFFICIENT_BUFFER, {}},
        {"attribute", IOCTL_SMARTCARD_GET_ATTRIBUTE, DwordBytes(SCARD_ATTR_ATR_STRING), 64, SCARD_S_SUCCESS,
         SimT1CardAtr()},
        {"attribute set", IOCTL_SMARTCARD_SET_ATTRIBUTE, DwordBytes(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST), 0,
         SCARD_S_SUCCESS, {}},
        {"transmit behind the 8-byte header", IOCTL_SMARTCARD_TRANSMIT, Joined(Joined(DwordBytes(2), DwordBytes(8)), echo), 64,
         SCARD_S_SUCCESS, Joined(Joined(DwordBytes(2), DwordBytes(8)), WithStatus({0x5A}, 0x90, 0x00))},
        {"get last error: not a request of the driver", IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4,
         SCARD_E_UNSUPPORTED_FEATURE, {}},
        {"unassigned function", SCARD_CTL_CODE(8), {}, 4, SCARD_E_UNSUPPORTED_FEATURE, {}},
        {"card wait: the resource manager's own", IOCTL_SMARTCARD_IS_PRESENT, {}, 0, SCARD_E_UNSUPPORTED_FEATURE, {}},
        {"power: through SCardReconnect only", IOCTL_SMARTCARD_POWER, DwordBytes(SCARD_COLD_RESET), 64,
         SCARD_E_UNSUPPORTED_FEATURE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One byte more than the call is told about, filled with 0xEE, so that a write past the
        // end is seen.
        Bytes output(c.outputRoom + 1, 0xEE);
        PCSC_DWORD returned = 0xDEAD;
        EXPECT_EQ(SCardControl(handle, c.code, c.input.empty() ? nullptr : c.input.data(), c.input.size(),
                               output.data(), c.outputRoom, &returned),
                  c.result);
        // The returned length is limited to the room, so a call that reports a larger length
        // cannot make the test read outside the buffer. Refused calls expect empty output, so
        // where there is room they must also set the returned length to 0.
        EXPECT_EQ(Bytes(output.begin(), output.begin() + std::min<size_t>(returned, c.outputRoom)), c.output);
        EXPECT_EQ(output[c.outputRoom], 0xEE) << "nothing beyond the room given";
    }
    PCSC_DWORD returned = 0;
    BYTE output[8] = {};
    // The place for the returned length is required, and so is an input pointer when the input
    // length is not 0.
    EXPECT_EQ(SCardControl(handle, kEscape, output, 1, output, sizeof output, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardControl(handle, kEscape, nullptr, 1, output, sizeof output, &returned), SCARD_E_INVALID_PARAMETER);
    // An ordinary command still gets its answer, so the refusals above have not cost the
    // connection.
    EXPECT_EQ(TransmitApdu(handle, kPcscProtocolT1, echo).response, WithStatus({0x5A}, 0x90, 0x00))
        << "the connection goes on";
}

TEST_F(Control, AnEscapeTheReaderModelDoesNotServeIsRefused) {
    PlugReader(std::make_shared<SimIsoCard>());  // a reader model without escape commands
    const SCARDCONTEXT context = Establish();
    const SCARDHANDLE handle = Connect(context);
    BYTE output[16] = {};
    PCSC_DWORD returned = 0;
    const BYTE command[] = {0x01};
    EXPECT_EQ(SCardControl(handle, kEscape, command, sizeof command, output, sizeof output, &returned),
              SCARD_E_NOT_TRANSACTED);
    // A refused escape must also report that no output was returned.
    EXPECT_EQ(returned, 0u);
}

TEST_F(Control, RefusalsOfAHandle) {
    // The request takes no input and has room for its four bytes, so only the state of the handle
    // can cause a refusal. The results follow the order of HandleRefusals: unknown handle,
    // released context, card removed, reader unplugged.
    ExpectRefusals("SCardControl", [](SCARDHANDLE card) {
        BYTE output[4] = {};
        PCSC_DWORD returned = 0;
        return SCardControl(card, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, output, sizeof output, &returned);
    }, {SCARD_E_INVALID_HANDLE, SCARD_E_INVALID_HANDLE, SCARD_W_REMOVED_CARD, SCARD_E_READER_UNAVAILABLE});
}

}  // namespace
