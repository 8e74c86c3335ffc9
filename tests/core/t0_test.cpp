// The T=0 command TPDU built from a transmit request, and the card's answer copied to its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "t0.h"
#include "t1_card_support.h"

namespace {

// The second little-endian DWORD is the header's own length, 8, so the command starts at input
// offset 8. The answer is copied out behind the same header, so the expected outputs below start
// with it too.
const Bytes T0_HEADER = HexBytes("01 00 00 00 08 00 00 00");
// cbPciLength 12: four bytes of header extension before the command.
const Bytes T0_LONG_HEADER = HexBytes("01 00 00 00 0C 00 00 00 81 01 05 00");

// The context holds raw pointers into this object's own arrays and vectors, so a copied bench
// would still point at the buffers of the first. The tests build a fresh one for each case, which
// also starts the lengths and bytesReturned at zero.
struct T0Bench {
    T0Bench() {
        context.sendBuffer = sendBuffer;
        context.sendBufferSize = TEST_FRAME_BUFFER_SIZE;
        context.receiveBuffer = receiveBuffer;
        context.receiveBufferSize = TEST_FRAME_BUFFER_SIZE;
    }

    // Keeps its own copies of input and output, because ioRequest stores plain pointers and a
    // temporary passed in would be gone before the call under test. The 0xAA fill makes a write to
    // the output visible, and a length of 0 gives a null output pointer.
    void SetRequest(const Bytes& requestInput, DWORD outputLength) {
        input = requestInput;
        output.assign(outputLength, 0xAA);
        context.ioRequest.inputBuffer = input.data();
        context.ioRequest.inputLength = static_cast<DWORD>(input.size());
        context.ioRequest.outputBuffer = output.empty() ? nullptr : output.data();
        context.ioRequest.outputLength = outputLength;
        context.ioRequest.bytesReturned = &bytesReturned;
    }

    // Reads from the start of the buffer up to sendLength, so bytes that were there before the
    // call are part of the result. sendLength must lie within the buffer.
    Bytes Sent() const { return Bytes(sendBuffer, sendBuffer + context.sendLength); }

    ReaderContext context{};
    UCHAR sendBuffer[TEST_FRAME_BUFFER_SIZE] = {};
    UCHAR receiveBuffer[TEST_FRAME_BUFFER_SIZE] = {};
    Bytes input;
    Bytes output;
    DWORD bytesReturned = 0;
};

// Lc followed by exactly Lc data bytes.
Bytes CaseThreeApdu(UCHAR lc) {
    return Concat(HexBytes("00 D6 00 00"), Concat({lc}, CountingBytes(lc, 0x10)));
}

struct CommandCase {
    const char* name;
    Bytes input;
    DWORD sendLengthBefore;
    bool inverse;
    NTSTATUS status;
    // Filled in for refused commands too: an APDU that fails its length check is still left in the
    // buffer, while a bad header or an overflow leaves the buffer as it was.
    Bytes sendBufferAfter;  // the first sendLength bytes after the call
};

// The two rows at the buffer end trace the limit: 30 earlier bytes + 8 header bytes + 250 APDU
// bytes = 288, the buffer size, which is refused; one data byte less gives 287 and passes. The
// header counts although it is not sent, so the accepted command ends at 279.
TEST(T0CommandTest, BuildsTheCommandTpdu) {
    // Equals the 0xEE fill of two earlier bytes. The inverse row expects it unconverted, so the
    // conversion may cover just the bytes this call appends.
    const Bytes filler = HexBytes("EE EE");
    const CommandCase cases[] = {
        {"header only: P3 added", Concat(T0_HEADER, HexBytes("00 A4 04 00")), 0, false, STATUS_SUCCESS,
         HexBytes("00 A4 04 00 00")},
        {"Le 0 stands for 256", Concat(T0_HEADER, HexBytes("00 B0 00 00 00")), 0, false, STATUS_SUCCESS,
         HexBytes("00 B0 00 00 00")},
        {"Lc and data", Concat(T0_HEADER, HexBytes("00 A4 04 00 02 3F 00")), 0, false, STATUS_SUCCESS,
         HexBytes("00 A4 04 00 02 3F 00")},
        {"appended after earlier bytes", Concat(T0_HEADER, HexBytes("00 A4 04 00")), 2, false, STATUS_SUCCESS,
         HexBytes("EE EE 00 A4 04 00 00")},
        {"inverse convention, added P3 included", Concat(T0_HEADER, HexBytes("00 A4 04 00")), 2, true,
         STATUS_SUCCESS, Concat(filler, InvertedBytes(HexBytes("00 A4 04 00 00")))},
        {"trailing Le after the data", Concat(T0_HEADER, HexBytes("00 A4 04 00 02 3F 00 00")), 0, false,
         STATUS_INVALID_PARAMETER, HexBytes("00 A4 04 00 02 3F 00 00")},
        {"fewer data bytes than Lc", Concat(T0_HEADER, HexBytes("00 A4 04 00 03 3F 00")), 0, false,
         STATUS_INVALID_PARAMETER, HexBytes("00 A4 04 00 03 3F 00")},
        {"three-byte APDU", Concat(T0_HEADER, HexBytes("00 A4 04")), 0, false, STATUS_INVALID_PARAMETER,
         HexBytes("00 A4 04")},
        {"command after a 12-byte header", Concat(T0_LONG_HEADER, HexBytes("00 A4 04 00")), 0, false, STATUS_SUCCESS,
         HexBytes("00 A4 04 00 00")},
        {"header length beyond the input", Concat(HexBytes("01 00 00 00 0D 00 00 00"), HexBytes("00 A4 04 00")), 0,
         false, STATUS_INVALID_PARAMETER, {}},
        {"header without APDU", T0_HEADER, 0, false, STATUS_INVALID_PARAMETER, {}},
        {"input shorter than the header", HexBytes("01 00 00 00"), 0, false, STATUS_INVALID_PARAMETER, {}},
        // The input length, header included, must stay below the buffer size.
        {"input reaching the buffer end", Concat(T0_HEADER, CaseThreeApdu(245)), 30, false, STATUS_BUFFER_OVERFLOW,
         Bytes(30, 0xEE)},
        {"input one byte shorter", Concat(T0_HEADER, CaseThreeApdu(244)), 30, false, STATUS_SUCCESS,
         Concat(Bytes(30, 0xEE), CaseThreeApdu(244))},
        {"input of 288 bytes", Concat(T0_HEADER, CountingBytes(280)), 0, false, STATUS_BUFFER_OVERFLOW, {}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        T0Bench bench;
        std::fill(bench.sendBuffer, bench.sendBuffer + c.sendLengthBefore, 0xEE);
        bench.context.sendLength = c.sendLengthBefore;
        bench.context.cardCaps.inverseConvention = c.inverse ? 1 : 0;
        bench.SetRequest(c.input, 300);
        EXPECT_EQ(BuildT0Command(&bench.context), c.status);
        EXPECT_EQ(ToHex(bench.Sent()), ToHex(c.sendBufferAfter));
    }
}

TEST(T0CommandTest, SendLengthNearTheTopOfItsRangeIsAnOverflow) {
    T0Bench bench;
    // Adding the 12 input bytes to this value in 32 bits wraps round to 4, which would seem to
    // fit. Sent() cannot be used with such a length, so the test compares sendLength itself.
    bench.context.sendLength = 0xFFFFFFF8;
    bench.SetRequest(Concat(T0_HEADER, HexBytes("00 A4 04 00")), 300);
    EXPECT_EQ(BuildT0Command(&bench.context), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bench.context.sendLength, 0xFFFFFFF8);
}

struct ResponseCase {
    const char* name;
    Bytes answer;  // as the reader received it
    DWORD outputLength;
    bool inverse;
    NTSTATUS status;
    Bytes output;  // the whole output when the copy succeeds
    Bytes header = T0_HEADER;
};

TEST(T0ResponseTest, CopiesHeaderAndAnswer) {
    // 20 data bytes and the status word make 22; with the 8-byte header the answer needs exactly
    // 30 bytes of output.
    const Bytes data = Concat(CountingBytes(20, 0x30), HexBytes("90 00"));
    const ResponseCase cases[] = {
        {"status word only", HexBytes("90 00"), 10, false, STATUS_SUCCESS, Concat(T0_HEADER, HexBytes("90 00"))},
        {"data and status word, exact fit", data, 30, false, STATUS_SUCCESS, Concat(T0_HEADER, data)},
        {"inverse convention", InvertedBytes(HexBytes("61 10")), 10, true, STATUS_SUCCESS,
         Concat(T0_HEADER, HexBytes("61 10"))},
        {"one byte is no status word", HexBytes("90"), 10, false, STATUS_DEVICE_PROTOCOL_ERROR, {}},
        {"no answer", {}, 10, false, STATUS_DEVICE_PROTOCOL_ERROR, {}},
        {"output one byte short", HexBytes("90 00"), 9, false, STATUS_BUFFER_TOO_SMALL, {}},
        {"output shorter than the header", HexBytes("90 00"), 7, false, STATUS_BUFFER_TOO_SMALL, {}},
        {"no output", HexBytes("90 00"), 0, false, STATUS_BUFFER_TOO_SMALL, {}},
        {"behind a 12-byte header", HexBytes("90 00"), 14, false, STATUS_SUCCESS,
         Concat(T0_LONG_HEADER, HexBytes("90 00")), T0_LONG_HEADER},
        {"12-byte header, output one byte short", HexBytes("90 00"), 13, false, STATUS_BUFFER_TOO_SMALL, {},
         T0_LONG_HEADER},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        T0Bench bench;
        bench.context.cardCaps.inverseConvention = c.inverse ? 1 : 0;
        bench.SetRequest(Concat(c.header, HexBytes("00 B0 00 00 14")), c.outputLength);
        std::copy(c.answer.begin(), c.answer.end(), bench.receiveBuffer);
        bench.context.receiveLength = static_cast<DWORD>(c.answer.size());
        EXPECT_EQ(CopyT0Response(&bench.context), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(bench.bytesReturned, c.output.size());
            EXPECT_EQ(ToHex(Bytes(bench.output.begin(), bench.output.begin() + c.output.size())), ToHex(c.output));
        } else {
            EXPECT_EQ(bench.bytesReturned, 0u);
            EXPECT_EQ(bench.output, Bytes(c.outputLength, 0xAA)) << "a refused answer must not reach the output";
        }
    }
}

TEST(T0ResponseTest, LengthBeyondTheReceiveBufferIsRefused) {
    T0Bench bench;
    bench.SetRequest(Concat(T0_HEADER, HexBytes("00 B0 00 00 00")), 1000);
    // One byte more than the buffer holds. The 1000 bytes of output have room for header and
    // answer, 8 + 289 = 297, so a short output cannot be the reason for the refusal.
    bench.context.receiveLength = TEST_FRAME_BUFFER_SIZE + 1;
    EXPECT_EQ(CopyT0Response(&bench.context), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(bench.bytesReturned, 0u);
}

}  // namespace
