// IOCTL_SMARTCARD_TRANSMIT served by ReaderTransmit over the simulated reader, at each exchange
// level: the XfrBlock messages with their wLevelParameter, the bytes that reach the card and the
// response the requester gets.
#include <gmock/gmock.h>

#include <algorithm>

#include "reader_fixture.h"
#include "reader_operations.h"
#include "request.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const DWORD kTpdu = kSimLevelTpdu;
const DWORD kShort = kSimLevelShortApdu;
const DWORD kExtended = kSimLevelExtendedApdu;

// Specific mode with T=0, in the direct and in the inverse convention.
const Bytes kT0Atr = HexBytes("3B 00");
const Bytes kInverseT0Atr = InverseConvention(HexBytes("3F 00"));
// Specific mode with T=1: IFSC 32, LRC, BWI 4.
const Bytes kT1Atr = WithCheckByte(HexBytes("3B 80 01"));

const Bytes kGetChallenge = HexBytes("00 84 00 00 08");
const Bytes kChallenge = HexBytes("01 02 03 04 05 06 07 08 90 00");

const WORD kWhole = 0x0000;
const WORD kBegins = 0x0001;
const WORD kEnds = 0x0002;
const WORD kContinues = 0x0003;
const WORD kNextPart = 0x0010;

struct ExchangeCase {
    const char* name;
    DWORD features;
    DWORD maxMessageLength;
    Bytes atr;
    Bytes apdu;
    DWORD outputLength;
    std::vector<Bytes> cardAnswers;
    NTSTATUS status;
    std::vector<XfrBlockSent> sent;
    std::vector<Bytes> cardReceived;
    Bytes response;  // after the 8-byte header, on success
};

void PrintTo(const ExchangeCase& c, std::ostream* out) {
    *out << c.name;
}

const Bytes k600 = CountingBytes(600, 0x10);
const Bytes k261 = CountingBytes(261, 0x20);
const Bytes k289 = CountingBytes(289, 0x30);

Bytes Slice(const Bytes& bytes, size_t offset, size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

const ExchangeCase kExchangeCases[] = {
    {"T0Tpdu", kTpdu, 271, kT0Atr, HexBytes("00 B0 00 00 02"), 64, {HexBytes("12 34 90 00")}, STATUS_SUCCESS,
     {{kWhole, HexBytes("00 B0 00 00 02")}}, {HexBytes("00 B0 00 00 02")}, HexBytes("12 34 90 00")},
    {"T0TpduCaseOneGetsP3", kTpdu, 271, kT0Atr, HexBytes("00 A4 04 00"), 64, {HexBytes("90 00")}, STATUS_SUCCESS,
     {{kWhole, HexBytes("00 A4 04 00 00")}}, {HexBytes("00 A4 04 00 00")}, HexBytes("90 00")},
    // The card line carries the inverse convention; the requester sees direct convention.
    {"T0TpduInverseConvention", kTpdu, 271, kInverseT0Atr, HexBytes("00 B0 00 00 02"), 64,
     {InverseConvention(HexBytes("12 34 90 00"))}, STATUS_SUCCESS,
     {{kWhole, InverseConvention(HexBytes("00 B0 00 00 02"))}}, {InverseConvention(HexBytes("00 B0 00 00 02"))},
     HexBytes("12 34 90 00")},
    {"TpduLevelWinsOverExtended", kTpdu | kExtended, 271, kT0Atr, HexBytes("00 A4 04 00"), 64, {HexBytes("90 00")},
     STATUS_SUCCESS, {{kWhole, HexBytes("00 A4 04 00 00")}}, {HexBytes("00 A4 04 00 00")}, HexBytes("90 00")},
    {"NoExchangeLevel", 0, 271, kT0Atr, kGetChallenge, 64, {}, STATUS_UNSUCCESSFUL, {}, {}, {}},
    {"ShortApdu", kShort, 271, kT0Atr, kGetChallenge, 64, {kChallenge}, STATUS_SUCCESS, {{kWhole, kGetChallenge}},
     {kGetChallenge}, kChallenge},
    {"ShortApduBeyondTheSendBuffer", kShort, 271, kT0Atr, k289, 64, {}, STATUS_BUFFER_TOO_SMALL, {}, {}, {}},
    {"ShortApduAnswerBeyondTheOutput", kShort, 271, kT0Atr, kGetChallenge, 17, {kChallenge},
     STATUS_BUFFER_TOO_SMALL, {{kWhole, kGetChallenge}}, {kGetChallenge}, {}},
    // 600 bytes each way with 261 data bytes per message.
    {"ExtendedApduChainedBothWays", kExtended, 271, kT0Atr, k600, 1024, {k600}, STATUS_SUCCESS,
     {{kBegins, Slice(k600, 0, 261)},
      {kContinues, Slice(k600, 261, 261)},
      {kEnds, Slice(k600, 522, 78)},
      {kNextPart, {}},
      {kNextPart, {}}},
     {k600}, k600},
    {"ExtendedApduInOneMessage", kExtended, 271, kT0Atr, k261, 64, {HexBytes("90 00")}, STATUS_SUCCESS,
     {{kWhole, k261}}, {k261}, HexBytes("90 00")},
    // Every part is read, none is copied beyond the room.
    {"ExtendedResponseBeyondTheOutput", kExtended, 271, kT0Atr, kGetChallenge, 300, {k600},
     STATUS_BUFFER_TOO_SMALL, {{kWhole, kGetChallenge}, {kNextPart, {}}, {kNextPart, {}}}, {kGetChallenge}, {}},
    // A reader whose messages hold no data byte is refused before any traffic.
    {"ExtendedWithoutRoomForData", kExtended, 10, kT0Atr, kGetChallenge, 64, {}, STATUS_NOT_SUPPORTED, {}, {}, {}},
    // A declared largest message of 4 GiB sizes no buffer: the APDU goes in one message.
    {"ExtendedLargestMessageOf4GiB", kExtended, 0xFFFFFFFF, kT0Atr, k600, 1024, {k600}, STATUS_SUCCESS,
     {{kWhole, k600}}, {k600}, k600},
    // The header alone is refused at once, as at the other levels, instead of waiting for an answer.
    {"ExtendedHeaderWithoutCommand", kExtended, 271, kT0Atr, {}, 64, {}, STATUS_INVALID_PARAMETER, {}, {}, {}},
};

class ExchangeTest : public ReaderTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, Scenario) {
    const ExchangeCase& c = GetParam();
    Start(ReaderAt(c.features, c.maxMessageLength), c.atr);
    rig->PowerUp();
    for (const Bytes& answer : c.cardAnswers) {
        card->QueueAnswer(answer);
    }
    Bytes header = IoHeader(SCARD_PROTOCOL_T0);

    Reply reply = rig->Transmit(c.apdu, c.outputLength);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(XfrBlocksSent(Reader()), c.sent);
    EXPECT_EQ(card->Received(), c.cardReceived);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(reply.Returned(), Join(header, c.response));
    } else {
        EXPECT_EQ(reply.bytesReturned, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, ExchangeTest, ::testing::ValuesIn(kExchangeCases),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST_F(ReaderTest, ExtendedApduWithoutMemorySendsNothing) {
    Start(ReaderAt(kExtended), kT0Atr);
    rig->PowerUp();
    platform_test::FailNextAllocations(1);

    EXPECT_EQ(rig->Transmit(kGetChallenge).status, STATUS_NO_MEMORY);
    EXPECT_THAT(CommandsSent(Reader()), IsEmpty());
}

// Room for the first part and the last, not for the second: once a part is dropped, so is every
// later one, and what was copied before stays.
TEST_F(ReaderTest, ExtendedResponsePartsAfterADroppedOneAreDropped) {
    Start(ReaderAt(kExtended), kT0Atr);
    rig->PowerUp();
    card->QueueAnswer(k600);

    Reply reply = rig->Transmit(kGetChallenge, 8 + 261 + 100);

    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply.output, Join(Join(Bytes(8, kUntouched), Slice(k600, 0, 261)), Bytes(100, kUntouched)));
}

TEST_F(ReaderTest, RawProtocolAtTpduLevelIsRefusedWithoutTraffic) {
    Start(ReaderAt(kTpdu), kT0Atr);
    rig->PowerUp();
    Context()->cardCaps.activeProtocol = SCARD_PROTOCOL_RAW;

    EXPECT_EQ(rig->Transmit(kGetChallenge).status, STATUS_UNSUCCESSFUL);
    EXPECT_THAT(CommandsSent(Reader()), IsEmpty());
}

// ---- T=1 at TPDU level ----------------------------------------------------------------------------

const Bytes kIfsRequest = T1Block(0, 0xC1, {0xFE});
const Bytes kIfsResponse = T1Block(0, 0xE1, {0xFE});
const Bytes kFirstIBlock = T1Block(0, 0x00, kGetChallenge);
const Bytes kFirstAnswer = T1Block(0, 0x00, kChallenge);

class T1ExchangeTest : public ReaderTest {
protected:
    void SetUp() override {
        ReaderTest::SetUp();
        Start(ReaderAt(kTpdu), kT1Atr);
        rig->PowerUp();
    }
    Bytes ResponseOf(const Bytes& apdu) { return Join(IoHeader(SCARD_PROTOCOL_T1), apdu); }
};

TEST_F(T1ExchangeTest, FirstExchangeAfterResetNegotiatesTheIfsFirst) {
    card->QueueAnswer(kIfsResponse);
    card->QueueAnswer(kFirstAnswer);

    Reply reply = rig->Transmit(kGetChallenge);

    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Returned(), ResponseOf(kChallenge));
    EXPECT_THAT(card->Received(), ElementsAre(kIfsRequest, kFirstIBlock));
    EXPECT_THAT(Pauses(), IsEmpty()) << "no waiting-time extension, no pause";
}

TEST_F(T1ExchangeTest, WaitingTimeExtensionPausesAfterItsResponse) {
    card->QueueAnswer(kIfsResponse);
    card->QueueAnswer(T1Block(0, 0xC3, {0x03}));
    card->QueueAnswer(kFirstAnswer);

    Reply reply = rig->Transmit(kGetChallenge);

    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Returned(), ResponseOf(kChallenge));
    EXPECT_THAT(card->Received(), ElementsAre(kIfsRequest, kFirstIBlock, T1Block(0, 0xE3, {0x03})));
    // Three block waiting times, rounded up to whole milliseconds.
    DWORD bwt = Context()->cardCaps.bwt;
    EXPECT_THAT(Pauses(), ElementsAre((3 * bwt + 999) / 1000));
}

// The reader's answer to the I-block is lost: after the 10000 ms bulk-in wait the engine is handed
// a full receive buffer, takes it as a damaged block and asks for the block again.
TEST_F(T1ExchangeTest, BulkInTimeOutIsHandledAsADamagedBlock) {
    card->QueueAnswer(kIfsResponse);
    card->QueueAnswer(kFirstAnswer);
    card->QueueAnswer(kFirstAnswer);
    SimAnswerFault lost;
    lost.dropped = true;
    Reader().FaultNextAnswer(SimAnswerFault());
    Reader().FaultNextAnswer(lost);

    Reply reply = rig->Transmit(kGetChallenge);

    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Returned(), ResponseOf(kChallenge));
    EXPECT_THAT(card->Received(), ElementsAre(kIfsRequest, kFirstIBlock, T1Block(0, 0x82)));
    std::vector<DWORD> durations = platform_test::RequestedDurations();
    EXPECT_EQ(std::count(durations.begin(), durations.end(), kBulkInWaitMs), 3)
        << "the waits for the two answers that came and the one that ran out";
}

// ---- Requests the transmit entry refuses before anything is sent ---------------------------------

struct RefusalCase {
    const char* name;
    DWORD features;
    Bytes atr;
    Bytes header;
    DWORD outputLength;
    NTSTATUS status;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

const RefusalCase kRefusalCases[] = {
    {"T0HeaderLengthBelowEight", kTpdu, kT0Atr, IoHeader(SCARD_PROTOCOL_T0, 4), 64, STATUS_INVALID_PARAMETER},
    {"T1HeaderLengthBeyondTheInput", kTpdu, kT1Atr, IoHeader(SCARD_PROTOCOL_T1, 14), 64, STATUS_INVALID_PARAMETER},
    {"ShortHeaderLengthBeyondTheInput", kShort, kT0Atr, IoHeader(SCARD_PROTOCOL_T0, 0x80000000), 64,
     STATUS_INVALID_PARAMETER},
    {"ExtendedHeaderLengthZero", kExtended, kT0Atr, IoHeader(SCARD_PROTOCOL_T0, 0), 64, STATUS_INVALID_PARAMETER},
    {"T0OutputBelowTheHeader", kTpdu, kT0Atr, IoHeader(SCARD_PROTOCOL_T0), 7, STATUS_BUFFER_TOO_SMALL},
    {"T1OutputBelowTheHeader", kTpdu, kT1Atr, IoHeader(SCARD_PROTOCOL_T1), 7, STATUS_BUFFER_TOO_SMALL},
    {"ExtendedOutputBelowTheHeader", kExtended, kT0Atr, IoHeader(SCARD_PROTOCOL_T0), 7, STATUS_BUFFER_TOO_SMALL},
};

class TransmitRefusalTest : public ReaderTest, public ::testing::WithParamInterface<RefusalCase> {};

// Both through the request entry and straight into the reader's transmit operation.
TEST_P(TransmitRefusalTest, NothingIsSentOrWritten) {
    const RefusalCase& c = GetParam();
    Start(ReaderAt(c.features), c.atr);
    rig->PowerUp();
    Bytes input = Join(c.header, kGetChallenge);

    Reply reply = rig->Request(IOCTL_SMARTCARD_TRANSMIT, input, c.outputLength);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.output, Bytes(c.outputLength, kUntouched));
    Bytes output(c.outputLength, kUntouched);
    DWORD returned = 0;
    IoRequest& request = Context()->ioRequest;
    request = {&returned, input.data(), static_cast<DWORD>(input.size()), output.data(), c.outputLength,
               IOCTL_SMARTCARD_TRANSMIT, SCARD_PROTOCOL_T0};
    EXPECT_EQ(ReaderTransmit(Context()), c.status);
    EXPECT_EQ(output, Bytes(c.outputLength, kUntouched));
    EXPECT_THAT(CommandsSent(Reader()), IsEmpty());
    EXPECT_THAT(card->Received(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Reader, TransmitRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A request header longer than 8 bytes (cbPciLength 12): at every level the command is what follows
// the whole header, and the response comes behind a copy of it.
struct LongHeaderCase {
    const char* name;
    DWORD features;
    Bytes atr;
};

void PrintTo(const LongHeaderCase& c, std::ostream* out) {
    *out << c.name;
}

const LongHeaderCase kLongHeaderCases[] = {
    {"T0Tpdu", kTpdu, kT0Atr},
    {"ShortApdu", kShort, kT0Atr},
    {"ExtendedApdu", kExtended, kT0Atr},
};

class LongHeaderTest : public ReaderTest, public ::testing::WithParamInterface<LongHeaderCase> {};

TEST_P(LongHeaderTest, CommandFollowsTheWholeHeader) {
    Start(ReaderAt(GetParam().features), GetParam().atr);
    rig->PowerUp();
    card->QueueAnswer(kChallenge);
    const Bytes header = Join(IoHeader(SCARD_PROTOCOL_T0, 12), Hex("81 01 05 00"));

    Reply reply = rig->Request(IOCTL_SMARTCARD_TRANSMIT, Join(header, kGetChallenge), 64);

    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_THAT(card->Received(), ElementsAre(kGetChallenge));
    EXPECT_EQ(reply.Returned(), Join(header, kChallenge));
}

TEST_P(LongHeaderTest, OutputThatCannotHoldTheHeaderIsRefusedBeforeAnyTraffic) {
    Start(ReaderAt(GetParam().features), GetParam().atr);
    rig->PowerUp();
    const Bytes header = Join(IoHeader(SCARD_PROTOCOL_T0, 12), Hex("81 01 05 00"));

    Reply reply = rig->Request(IOCTL_SMARTCARD_TRANSMIT, Join(header, kGetChallenge), 11);

    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_THAT(CommandsSent(Reader()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Reader, LongHeaderTest, ::testing::ValuesIn(kLongHeaderCases),
                         [](const ::testing::TestParamInfo<LongHeaderCase>& info) { return info.param.name; });

// ---- Heap use per APDU -----------------------------------------------------------------------------

struct AllocationCase {
    const char* name;
    DWORD features;
    Bytes atr;
    Bytes apdu;
    Bytes answer;
    long allocations;
};

void PrintTo(const AllocationCase& c, std::ostream* out) {
    *out << c.name;
}

// Each XfrBlock and each DataBlock costs the transport one buffer; besides that the T=1 exchange
// assembles its reply in one buffer and the extended path reads into one temporary buffer.
const AllocationCase kAllocationCases[] = {
    {"T0", kTpdu, kT0Atr, kGetChallenge, kChallenge, 2},
    {"ShortApdu", kShort, kT0Atr, kGetChallenge, kChallenge, 2},
    {"T1SingleBlock", kTpdu, kT1Atr, kGetChallenge, T1Block(0, 0x40, kChallenge), 3},
    // Three command pieces, two acknowledgements, three response parts, two requests for them.
    {"ExtendedApdu", kExtended, kT0Atr, k600, k600, 11},
};

class AllocationTest : public ReaderTest, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationTest, PerApdu) {
    const AllocationCase& c = GetParam();
    Start(ReaderAt(c.features), c.atr);
    rig->PowerUp();
    if (c.atr == kT1Atr) {
        card->QueueAnswer(kIfsResponse);
        card->QueueAnswer(kFirstAnswer);
        ASSERT_EQ(rig->Transmit(kGetChallenge).status, STATUS_SUCCESS);  // the IFS is settled
    }
    card->QueueAnswer(c.answer);
    NTSTATUS status = STATUS_PENDING;
    Bytes input = Join(IoHeader(Context()->cardCaps.activeProtocol), c.apdu);
    Bytes output(1024);
    DWORD returned = 0;

    long allocations = DriverAllocationsDuring([&] {
        status = ReaderRequest(Context(), IOCTL_SMARTCARD_TRANSMIT, input.data(), static_cast<DWORD>(input.size()),
                               output.data(), static_cast<DWORD>(output.size()), &returned);
    });

    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(allocations, c.allocations);
}

INSTANTIATE_TEST_SUITE_P(Reader, AllocationTest, ::testing::ValuesIn(kAllocationCases),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

}  // namespace
