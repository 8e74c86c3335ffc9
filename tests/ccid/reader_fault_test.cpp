// A reader's own faults in the answer that carries the card's data, on every exchange path and on
// the parameters answer of protocol selection: an empty successful data block, a dwLength larger
// than the bytes that follow, and one smaller than them. Each ends in a clear failure, or in the
// right answer where the protocol can recover, never in success with wrong or missing data.
#include "reader_fixture.h"

namespace {

const DWORD kTpdu = kSimLevelTpdu;
const DWORD kAutomaticPps = 0x00000080;

const Bytes kT0Atr = HexBytes("3B 00");
const Bytes kT1Atr = WithCheckByte(HexBytes("3B 80 01"));
// Negotiable: offers T=0 and T=1.
const Bytes kT0T1Atr = WithCheckByte(HexBytes("3B 80 80 01"));

const Bytes kGetChallenge = HexBytes("00 84 00 00 08");
const Bytes kChallenge = HexBytes("01 02 03 04 05 06 07 08 90 00");

enum class Path { t0Tpdu, t1Tpdu, shortApdu, extendedApdu, parameters };

struct ReaderFaultCase {
    const char* name;
    Path path;
    SimAnswerFault fault;
    NTSTATUS status;  // on success the requester gets the card's whole answer
};

void PrintTo(const ReaderFaultCase& c, std::ostream* out) {
    *out << c.name;
}

SimAnswerFault Empty() {
    SimAnswerFault fault;
    fault.payload = Bytes();
    return fault;
}

SimAnswerFault LengthShiftedBy(int shift) {
    SimAnswerFault fault;
    fault.lengthShift = shift;
    return fault;
}

// Two bytes short: what is left still looks like an answer with a status word.
const SimAnswerFault kShorter = LengthShiftedBy(-2);
const SimAnswerFault kLonger = LengthShiftedBy(3);

// Without its status word the answer is no response APDU; a dwLength beyond the bytes is waited
// for until the bulk-in limit, and bytes beyond dwLength leave no way to tell which are the data.
// T=1 takes a damaged or missing block as the block protocol does and asks for it again. The
// parameters answer is not read beyond its status, so its length does not matter.
const ReaderFaultCase kCases[] = {
    {"T0EmptySuccess", Path::t0Tpdu, Empty(), STATUS_DEVICE_PROTOCOL_ERROR},
    {"T0LengthBeyondTheBytes", Path::t0Tpdu, kLonger, STATUS_IO_TIMEOUT},
    {"T0BytesBeyondTheLength", Path::t0Tpdu, kShorter, STATUS_DEVICE_PROTOCOL_ERROR},
    {"T1EmptySuccess", Path::t1Tpdu, Empty(), STATUS_SUCCESS},
    {"T1LengthBeyondTheBytes", Path::t1Tpdu, kLonger, STATUS_SUCCESS},
    {"T1BytesBeyondTheLength", Path::t1Tpdu, kShorter, STATUS_SUCCESS},
    {"ShortApduEmptySuccess", Path::shortApdu, Empty(), STATUS_DEVICE_PROTOCOL_ERROR},
    {"ShortApduLengthBeyondTheBytes", Path::shortApdu, kLonger, STATUS_IO_TIMEOUT},
    {"ShortApduBytesBeyondTheLength", Path::shortApdu, kShorter, STATUS_DEVICE_PROTOCOL_ERROR},
    {"ExtendedApduEmptySuccess", Path::extendedApdu, Empty(), STATUS_DEVICE_PROTOCOL_ERROR},
    {"ExtendedApduLengthBeyondTheBytes", Path::extendedApdu, kLonger, STATUS_IO_TIMEOUT},
    {"ExtendedApduBytesBeyondTheLength", Path::extendedApdu, kShorter, STATUS_DEVICE_PROTOCOL_ERROR},
    {"ParametersEmptySuccess", Path::parameters, Empty(), STATUS_SUCCESS},
    // After the time-out the driver falls back to the default rate and sets the parameters again.
    {"ParametersLengthBeyondTheBytes", Path::parameters, kLonger, STATUS_SUCCESS},
    // dwLength 0 with the parameters behind it.
    {"ParametersBytesBeyondTheLength", Path::parameters, LengthShiftedBy(-7), STATUS_SUCCESS},
};

class ReaderFaultTest : public ReaderTest, public ::testing::WithParamInterface<ReaderFaultCase> {
protected:
    Reply Transmit(DWORD features, const Bytes& atr, const SimAnswerFault& fault) {
        Start(ReaderAt(features), atr);
        rig->PowerUp();
        card->QueueAnswer(kChallenge);
        Reader().FaultNextAnswer(fault);
        return rig->Transmit(kGetChallenge);
    }
};

TEST_P(ReaderFaultTest, EndsInAClearStatusOrTheWholeAnswer) {
    const ReaderFaultCase& c = GetParam();
    Reply reply{};
    Bytes expected;
    switch (c.path) {
        case Path::t0Tpdu:
            reply = Transmit(kTpdu, kT0Atr, c.fault);
            expected = Join(IoHeader(SCARD_PROTOCOL_T0), kChallenge);
            break;
        case Path::shortApdu:
            reply = Transmit(kSimLevelShortApdu, kT0Atr, c.fault);
            expected = Join(IoHeader(SCARD_PROTOCOL_T0), kChallenge);
            break;
        case Path::extendedApdu:
            reply = Transmit(kSimLevelExtendedApdu, kT0Atr, c.fault);
            expected = Join(IoHeader(SCARD_PROTOCOL_T0), kChallenge);
            break;
        case Path::t1Tpdu: {
            Start(ReaderAt(kTpdu), kT1Atr);
            rig->PowerUp();
            // The IFS negotiation first; the fault strikes the answer to the command's I-block,
            // which the card sends again when asked.
            card->QueueAnswer(T1Block(0, 0xE1, {0xFE}));
            card->QueueAnswer(T1Block(0, 0x00, kChallenge));
            card->QueueAnswer(T1Block(0, 0x00, kChallenge));
            Reader().FaultNextAnswer(SimAnswerFault());
            Reader().FaultNextAnswer(c.fault);
            reply = rig->Transmit(kGetChallenge);
            expected = Join(IoHeader(SCARD_PROTOCOL_T1), kChallenge);
            break;
        }
        case Path::parameters:
            Start(ReaderAt(kTpdu | kAutomaticPps), kT0T1Atr);
            ASSERT_EQ(rig->Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
            Reader().FaultNextAnswer(c.fault);
            reply = rig->SetProtocol(SCARD_PROTOCOL_T1);
            expected = Dword(SCARD_PROTOCOL_T1);
            if (c.status == STATUS_SUCCESS) {
                EXPECT_EQ(Context()->readerCaps.cardState, static_cast<DWORD>(SCARD_SPECIFIC));
                EXPECT_EQ(Context()->cardCaps.activeProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
            }
            break;
    }
    EXPECT_EQ(reply.status, c.status);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(reply.Returned(), expected);
    } else {
        EXPECT_EQ(reply.bytesReturned, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, ReaderFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReaderFaultCase>& info) { return info.param.name; });

}  // namespace
