// IOCTL_SMARTCARD_POWER served by ReaderPower over the simulated reader: which CCID commands go
// out, what the requester and the context are left with.
#include <gmock/gmock.h>

#include "reader_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const BYTE kPowerOff = 0x63;
const BYTE kPowerOn = 0x62;
const BYTE kSetParameters = 0x61;

// T=0 and T=1 offered, seven historical bytes: negotiable, 12 bytes.
const Bytes kNegotiableAtr = WithCheckByte(HexBytes("3B 87 80 01 11 22 33 44 55 66 77"));
// T=1 only at the default rate: specific mode with T=1.
const Bytes kSpecificT1Atr = WithCheckByte(HexBytes("3B 80 01"));
// 3B 00 as an inverse-convention card sends it: specific mode with T=0.
const Bytes kInverseT0Atr = InverseConvention(HexBytes("3F 00"));
// Every interface byte and 15 historical bytes: 34 bytes, one more than a power request must
// leave room for. TA2 puts the card in specific mode with T=1.
const Bytes kLongestAtr = WithCheckByte(
    HexBytes("3B FF 11 00 00 F1 01 00 00 F1 FE 45 00 F0 00 00 00 00 "
        "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"));
const Bytes kBadCheckByteAtr = HexBytes("3B 80 01 00");
// T=1 only, IFSC 255 in TA3: the reader is given the default IFSC instead.
const Bytes kIfsc255Atr = WithCheckByte(HexBytes("3B 80 81 11 FF"));

struct PowerCase {
    const char* name;
    Bytes atr;
    DWORD readerProtocols;  // dwProtocols
    DWORD stateBefore;
    DWORD operation;
    DWORD outputLength;
    NTSTATUS status;
    std::vector<BYTE> commands;
    DWORD stateAfter;
    DWORD activeProtocol;
    Bytes parameters;  // payload of PC_to_RDR_SetParameters, when one is sent
    bool atrHandedOut;
};

void PrintTo(const PowerCase& c, std::ostream* out) {
    *out << c.name;
}

const PowerCase kPowerCases[] = {
    {"ColdReset", kNegotiableAtr, 3, SCARD_PRESENT, SCARD_COLD_RESET, 64, STATUS_SUCCESS,
     {kPowerOff, kPowerOn}, SCARD_NEGOTIABLE, 0, {}, true},
    {"WarmResetOfPoweredCard", kNegotiableAtr, 3, SCARD_NEGOTIABLE, SCARD_WARM_RESET, 64, STATUS_SUCCESS,
     {kPowerOn}, SCARD_NEGOTIABLE, 0, {}, true},
    {"WarmResetOfUnpoweredCardIsCold", kNegotiableAtr, 3, SCARD_PRESENT, SCARD_WARM_RESET, 64, STATUS_SUCCESS,
     {kPowerOff, kPowerOn}, SCARD_NEGOTIABLE, 0, {}, true},
    {"PowerDown", kNegotiableAtr, 3, SCARD_SPECIFIC, SCARD_POWER_DOWN, 0, STATUS_SUCCESS,
     {kPowerOff}, SCARD_PRESENT, 0, {}, false},
    {"SpecificT1CardGetsItsParameters", kSpecificT1Atr, 3, SCARD_PRESENT, SCARD_COLD_RESET, 64, STATUS_SUCCESS,
     {kPowerOff, kPowerOn, kSetParameters}, SCARD_SPECIFIC, SCARD_PROTOCOL_T1, HexBytes("11 10 00 4D 00 20 00"), true},
    {"SpecificInverseT0Card", kInverseT0Atr, 3, SCARD_PRESENT, SCARD_COLD_RESET, 64, STATUS_SUCCESS,
     {kPowerOff, kPowerOn, kSetParameters}, SCARD_SPECIFIC, SCARD_PROTOCOL_T0, HexBytes("11 02 00 0A 00"), true},
    {"Ifsc255GoesToTheReaderAs32", kIfsc255Atr, 3, SCARD_PRESENT, SCARD_COLD_RESET, 64, STATUS_SUCCESS,
     {kPowerOff, kPowerOn, kSetParameters}, SCARD_SPECIFIC, SCARD_PROTOCOL_T1, HexBytes("11 10 00 4D 00 20 00"), true},
    // The reader refuses T=1 parameters; the card has answered all the same.
    {"RefusedParametersDoNotFailTheReset", kSpecificT1Atr, SCARD_PROTOCOL_T0, SCARD_PRESENT, SCARD_COLD_RESET,
     64, STATUS_SUCCESS, {kPowerOff, kPowerOn, kSetParameters}, SCARD_SPECIFIC, SCARD_PROTOCOL_T1,
     HexBytes("11 10 00 4D 00 20 00"), true},
    // Stored and evaluated, but the requester is told its buffer is too small.
    {"AtrLargerThanOutput", kLongestAtr, 3, SCARD_PRESENT, SCARD_COLD_RESET, 33, STATUS_BUFFER_TOO_SMALL,
     {kPowerOff, kPowerOn, kSetParameters}, SCARD_SPECIFIC, SCARD_PROTOCOL_T1, HexBytes("11 10 00 45 00 FE 00"), false},
    {"MuteCard", {}, 3, SCARD_PRESENT, SCARD_COLD_RESET, 64, STATUS_IO_TIMEOUT,
     {kPowerOff, kPowerOn}, SCARD_PRESENT, 0, {}, false},
    {"UnrecognizedAtrIsStillHandedOut", kBadCheckByteAtr, 3, SCARD_PRESENT, SCARD_COLD_RESET, 64,
     STATUS_UNRECOGNIZED_MEDIA, {kPowerOff, kPowerOn}, SCARD_PRESENT, 0, {}, true},
};

class PowerTest : public ReaderTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTest, Scenario) {
    const PowerCase& c = GetParam();
    SimReaderConfig config = ReaderAt(kSimLevelTpdu);
    config.interfaces[0].ccid.dwProtocols = c.readerProtocols;
    Start(config, c.atr);
    Context()->readerCaps.cardState = c.stateBefore;
    Context()->cardCaps.activeProtocol = SCARD_PROTOCOL_T1;

    Reply reply = rig->Power(c.operation, c.outputLength);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(CommandTypes(Reader()), c.commands);
    EXPECT_EQ(Context()->readerCaps.cardState, c.stateAfter);
    EXPECT_EQ(Context()->cardCaps.activeProtocol, c.activeProtocol);
    bool cold = c.commands.size() > 1 && c.commands[0] == kPowerOff;
    EXPECT_EQ(Pauses(), cold ? std::vector<DWORD>{100} : std::vector<DWORD>{});
    if (c.atrHandedOut) {
        EXPECT_EQ(reply.Returned(), c.atr);
    } else {
        EXPECT_EQ(reply.bytesReturned, 0u);
        EXPECT_EQ(reply.output, Bytes(c.outputLength, kUntouched));
    }
    const CardCapabilities& caps = Context()->cardCaps;
    bool reset = c.operation != SCARD_POWER_DOWN && !c.atr.empty();
    EXPECT_EQ(caps.atrLength, reset ? c.atr.size() : 0u) << "the ATR is kept for the parser";
    if (!c.parameters.empty()) {
        std::vector<Bytes> commands = CommandsSent(Reader());
        EXPECT_EQ(Bytes(commands.back().begin() + 10, commands.back().end()), c.parameters);
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, PowerTest, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

TEST_F(ReaderTest, InverseConventionAtrIsStoredInDirectConvention) {
    Start(ReaderAt(kSimLevelTpdu), kInverseT0Atr);
    ASSERT_EQ(rig->Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    const CardCapabilities& caps = Context()->cardCaps;
    EXPECT_THAT(Bytes(caps.atr, caps.atr + caps.atrLength), ElementsAre(0x3F, 0x00));
    EXPECT_EQ(caps.inverseConvention, 1);
}

TEST_F(ReaderTest, FailedPowerDownLeavesTheCardState) {
    Start(ReaderAt(kSimLevelTpdu), kSpecificT1Atr);
    rig->PowerUp();
    Reader().FaultNextAnswer(FailedAnswer(0x40, 0x00));

    Reply reply = rig->Power(SCARD_POWER_DOWN, 0);

    EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Context()->readerCaps.cardState, SCARD_SPECIFIC);
    EXPECT_EQ(Context()->cardCaps.atrLength, 0) << "the stored ATR is forgotten";
    EXPECT_THAT(Pauses(), IsEmpty());
}

}  // namespace
