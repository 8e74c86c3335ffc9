// Control codes of the vendor range served by ReaderVendorRequest: the escape to the reader and the
// fixed answer to every other vendor code.
#include "reader_fixture.h"
#include "reader_operations.h"

namespace {

// Sends vendor control requests to a simulated TPDU-level reader and checks both ends. Each row
// gives the request and whether the reader answers escapes, then the expected status, the returned
// bytes and the escape payloads that must have reached the reader. Scenario starts the reader,
// installs the escape handler where the row asks for it, makes the request and compares.
const BYTE kEscape = 0x6B;
// SCARD_CTL_CODE(3501): a vendor code the reader does not serve.
const DWORD kOtherVendorCode = 0x3136B4;

// "Vendor IOCTL" in 16-bit little-endian characters with the 16-bit null.
const Bytes kVendorAnswer = HexBytes("56 00 65 00 6E 00 64 00 6F 00 72 00 20 00 49 00 4F 00 43 00 54 00 4C 00 00 00");

// An empty `escapesSent` means that the request must be settled without any command to the reader.
struct VendorCase {
    const char* name;
    DWORD code;
    bool readerEscapes;  // the reader answers PC_to_RDR_Escape
    Bytes input;
    DWORD outputLength;
    NTSTATUS status;
    std::vector<Bytes> escapesSent;  // payloads of PC_to_RDR_Escape
    Bytes returned;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of VendorCase;
// without it a failure would print the raw bytes of the row.
void PrintTo(const VendorCase& c, std::ostream* out) {
    *out << c.name;
}

const Bytes kEscapeCommand = HexBytes("01 02 03 04 05");
const Bytes kEscapeAnswer = HexBytes("A0 A1 A2 A3 A4 A5 A6");

// Output lengths sit on both sides of each limit: 7 and 6 for the seven-byte escape answer, 26 and
// 25 for the fixed text of 13 two-byte characters. An escape answer that does not fit is found out
// after the command has gone, so that row still expects the payload sent.
const VendorCase kVendorCases[] = {
    {"Escape", IOCTL_VENDOR_ESCAPE, true, kEscapeCommand, 64, STATUS_SUCCESS, {kEscapeCommand}, kEscapeAnswer},
    {"EscapeAnswerFillsTheOutput", IOCTL_VENDOR_ESCAPE, true, kEscapeCommand, 7, STATUS_SUCCESS, {kEscapeCommand},
     kEscapeAnswer},
    {"EscapeAnswerBeyondTheOutput", IOCTL_VENDOR_ESCAPE, true, kEscapeCommand, 6, STATUS_BUFFER_TOO_SMALL,
     {kEscapeCommand}, {}},
    {"EscapeWithoutInput", IOCTL_VENDOR_ESCAPE, true, {}, 64, STATUS_INVALID_PARAMETER, {}, {}},
    {"EscapeWithoutOutput", IOCTL_VENDOR_ESCAPE, true, kEscapeCommand, 0, STATUS_INVALID_PARAMETER, {}, {}},
    {"EscapeTheReaderRefuses", IOCTL_VENDOR_ESCAPE, false, kEscapeCommand, 64, STATUS_UNSUCCESSFUL,
     {kEscapeCommand}, {}},
    {"OtherVendorCode", kOtherVendorCode, true, kEscapeCommand, 26, STATUS_SUCCESS, {}, kVendorAnswer},
    {"OtherVendorCodeWithoutInput", kOtherVendorCode, true, {}, 64, STATUS_SUCCESS, {}, kVendorAnswer},
    {"OtherVendorCodeShortOutput", kOtherVendorCode, true, {}, 25, STATUS_BUFFER_TOO_SMALL, {}, {}},
};

class VendorTest : public ReaderTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorTest, Scenario) {
    const VendorCase& c = GetParam();
    Start(ReaderAt(kSimLevelTpdu), HexBytes("3B 00"));
    if (c.readerEscapes) {
        Reader().SetEscapeHandler([](const Bytes&) { return kEscapeAnswer; });
    }

    Reply reply = rig->Request(c.code, c.input, c.outputLength);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Returned(), c.returned);
    std::vector<Bytes> escapes;
    for (const Bytes& command : CommandsSent(Reader())) {
        // Any other command in the record fails the row, so the request must cause no further
        // traffic.
        EXPECT_EQ(command[0], kEscape);
        // The payload follows the 10-byte CCID message header.
        escapes.push_back(Bytes(command.begin() + 10, command.end()));
    }
    EXPECT_EQ(escapes, c.escapesSent);
}

INSTANTIATE_TEST_SUITE_P(Reader, VendorTest, ::testing::ValuesIn(kVendorCases),
                         [](const ::testing::TestParamInfo<VendorCase>& info) { return info.param.name; });

}  // namespace
