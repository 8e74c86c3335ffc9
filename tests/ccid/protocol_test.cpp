// IOCTL_SMARTCARD_SET_PROTOCOL served by ReaderSetProtocol over the simulated reader: the PPS
// bytes that reach the card, the fall-back to the default rate, the reader's parameters and what
// the requester gets back.
#include <gmock/gmock.h>

#include <algorithm>

#include "reader_fixture.h"

namespace {

// First byte of each CCID command; Scenario compares the sequence of these bytes with the case's
// commands.
const BYTE kXfrBlock = 0x6F;
const BYTE kPowerOff = 0x63;
const BYTE kPowerOn = 0x62;
const BYTE kSetParameters = 0x61;

// T=1 only, TA1 = 94 (FI 9, DI 4): negotiable; at the card's rate the PPS proposes 94.
const Bytes kT1Fi9Di4Atr = WithCheckByte(HexBytes("3B 90 94 01"));
// T=0 and T=1 offered at the default rate.
const Bytes kT0T1Atr = WithCheckByte(HexBytes("3B 80 80 01"));
// T=0 only, TA1 = 13 (DI 3): negotiable.
const Bytes kT0Di3Atr = HexBytes("3B 10 13");

// A PPS is FF, a byte with 10 (PPS1 follows) plus the protocol number, PPS1 with the rate indices,
// then the XOR of those three: FF ^ 11 ^ 94 = 7A. A card accepts by echoing the request, so these
// constants serve both as expected requests and as queued answers.
const Bytes kT1Fi9Di4Pps = HexBytes("FF 11 94 7A");
const Bytes kT1DefaultPps = HexBytes("FF 11 11 FF");
const Bytes kT0Di3Pps = HexBytes("FF 10 13 FC");
const Bytes kT0DefaultPps = HexBytes("FF 10 11 FE");
// The check byte is right (FF ^ 00 = FF), but PPS1 is not echoed, so the proposed rate is not
// confirmed.
const Bytes kPpsRefused = HexBytes("FF 00 FF");

// The first byte repeats the FI/DI pair of the PPS, the second is 10 for T=1 and 00 for T=0. The
// T=1 structure has seven bytes and the T=0 structure five, so a mix-up of protocols also shows in
// the length.
const Bytes kT1Fi9Di4Parameters = HexBytes("94 10 00 4D 00 20 00");
const Bytes kT1DefaultParameters = HexBytes("11 10 00 4D 00 20 00");
const Bytes kT0DefaultParameters = HexBytes("11 00 00 0A 00");

// Takes up one place in the fault queue without altering the answer, so that a later fault meets
// the intended command.
const SimAnswerFault kUnchanged;

// The fields up to answerFaults set the scene, those from status on are expectations. An empty
// parameters field means that no payload is compared.
struct ProtocolCase {
    const char* name;
    DWORD features;
    DWORD readerProtocols;
    Bytes atr;
    DWORD mask;
    std::vector<Bytes> cardAnswers;          // to the PPS requests, in order
    std::vector<SimAnswerFault> answerFaults;  // for the reader's answers after the power-up
    NTSTATUS status;
    DWORD selected;
    std::vector<BYTE> commands;
    std::vector<Bytes> ppsSent;
    Bytes parameters;  // payload of the last PC_to_RDR_SetParameters
    UCHAR fl, dl;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ProtocolCase& c, std::ostream* out) {
    *out << c.name;
}

// SCARD_PROTOCOL_T0 is 1 and SCARD_PROTOCOL_T1 is 2, so the 3 in the readerProtocols column below
// stands for both.
const DWORD kTpdu = kSimLevelTpdu;
const DWORD kT0 = SCARD_PROTOCOL_T0;
const DWORD kT1 = SCARD_PROTOCOL_T1;

// A fall-back shows as power-off and power-on between two attempts, and fl/dl then drop to 1/1
// only if the second attempt succeeds; MuteCard keeps the 1/3 of its ATR. Faults count answers,
// not attempts: in FallbackResetFails the two unchanged ones cover the PPS and the power-off, and
// the third hits the power-on.
const ProtocolCase kProtocolCases[] = {
    {"PpsAcceptedAtTheCardsRate", kTpdu, 3, kT1Fi9Di4Atr, kT1, {kT1Fi9Di4Pps}, {}, STATUS_SUCCESS, kT1,
     {kXfrBlock, kSetParameters}, {kT1Fi9Di4Pps}, kT1Fi9Di4Parameters, 9, 4},
    {"T1ChosenWhenBothAskedAndOffered", kTpdu, 3, kT0T1Atr, kT0 | kT1, {kT1DefaultPps}, {}, STATUS_SUCCESS, kT1,
     {kXfrBlock, kSetParameters}, {kT1DefaultPps}, kT1DefaultParameters, 1, 1},
    {"T0AtTheDefaultIndices", kTpdu, 3, kT0T1Atr, kT0, {kT0DefaultPps}, {}, STATUS_SUCCESS, kT0,
     {kXfrBlock, kSetParameters}, {kT0DefaultPps}, kT0DefaultParameters, 1, 1},
    {"RefusedPpsFallsBackToTheDefaultRate", kTpdu, 3, kT0Di3Atr, kT0, {kPpsRefused, kT0DefaultPps}, {},
     STATUS_SUCCESS, kT0, {kXfrBlock, kPowerOff, kPowerOn, kXfrBlock, kSetParameters}, {kT0Di3Pps, kT0DefaultPps},
     kT0DefaultParameters, 1, 1},
    {"RefusedParametersFallBackToTheDefaultRate", kTpdu, 3, kT1Fi9Di4Atr, kT1, {kT1Fi9Di4Pps, kT1DefaultPps},
     {kUnchanged, FailedAnswer(0x40, 0x0A)}, STATUS_SUCCESS, kT1,
     {kXfrBlock, kSetParameters, kPowerOff, kPowerOn, kXfrBlock, kSetParameters}, {kT1Fi9Di4Pps, kT1DefaultPps},
     kT1DefaultParameters, 1, 1},
    // The card stays mute at both rates: the failure of the second attempt ends the request.
    {"MuteCard", kTpdu, 3, kT0Di3Atr, kT0, {}, {}, STATUS_IO_TIMEOUT, 0,
     {kXfrBlock, kPowerOff, kPowerOn, kXfrBlock}, {kT0Di3Pps, kT0DefaultPps}, {}, 1, 3},
    {"FallbackResetFails", kTpdu, 3, kT0Di3Atr, kT0, {kPpsRefused}, {kUnchanged, kUnchanged, FailedAnswer(0x41, 0xFE)},
     STATUS_DEVICE_PROTOCOL_ERROR, 0, {kXfrBlock, kPowerOff, kPowerOn}, {kT0Di3Pps}, {}, 1, 3},
    // A card that keeps refusing at the default rate is given up on, without a reset.
    {"RefusalsAtTheDefaultRateAreBounded", kTpdu, 3, kT0T1Atr, kT0 | SCARD_PROTOCOL_DEFAULT,
     {kPpsRefused, kPpsRefused, kPpsRefused, kT0DefaultPps}, {}, STATUS_DEVICE_PROTOCOL_ERROR, 0,
     {kXfrBlock, kXfrBlock, kXfrBlock}, {kT0DefaultPps, kT0DefaultPps, kT0DefaultPps}, {}, 1, 1},
    {"ReaderNegotiatesEverything", kTpdu | 0x40, 3, kT1Fi9Di4Atr, kT1, {}, {}, STATUS_SUCCESS, kT1, {}, {}, {}, 9, 4},
    {"ReaderSendsThePps", kTpdu | 0x80, 3, kT1Fi9Di4Atr, kT1, {}, {}, STATUS_SUCCESS, kT1, {kSetParameters}, {},
     kT1Fi9Di4Parameters, 9, 4},
    {"ReaderWithoutT1", kTpdu, kT0, kT1Fi9Di4Atr, kT1, {}, {}, STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}, {}, 9, 4},
};

class ProtocolTest : public ReaderTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTest, Scenario) {
    const ProtocolCase& c = GetParam();
    SimReaderConfig config = ReaderAt(c.features);
    config.interfaces[0].ccid.dwProtocols = c.readerProtocols;
    Start(config, c.atr);
    ASSERT_EQ(rig->Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(Context()->readerCaps.cardState, SCARD_NEGOTIABLE);
    // Drops the commands and pauses of the cold reset; otherwise they would stand in front of
    // those of the protocol selection in the comparisons below.
    rig->ForgetRecords();
    for (const Bytes& answer : c.cardAnswers) {
        card->QueueAnswer(answer);
    }
    // Queued only after the power-up, so the first fault applies to the first answer of the
    // protocol selection.
    for (const SimAnswerFault& fault : c.answerFaults) {
        Reader().FaultNextAnswer(fault);
    }

    Reply reply = rig->SetProtocol(c.mask);

    EXPECT_EQ(reply.status, c.status);
    // Checked on failure too: the buffer starts out filled with kUntouched, so a failed request
    // has to write a zero protocol into it although it returns no bytes.
    EXPECT_EQ(reply.output, Dword(c.selected));
    EXPECT_EQ(reply.bytesReturned, c.status == STATUS_SUCCESS ? sizeof(DWORD) : 0u);
    EXPECT_EQ(Context()->cardCaps.activeProtocol, c.selected);
    EXPECT_EQ(Context()->readerCaps.cardState, c.status == STATUS_SUCCESS ? SCARD_SPECIFIC : SCARD_NEGOTIABLE);
    EXPECT_EQ(CommandTypes(Reader()), c.commands);
    std::vector<Bytes> ppsSent = card->Received();
    EXPECT_EQ(ppsSent, c.ppsSent);
    // Cases with parameters end in PC_to_RDR_SetParameters, so the last command holds them behind
    // its 10-byte header. The guard also keeps back() away from the empty list of
    // ReaderNegotiatesEverything.
    if (!c.parameters.empty()) {
        std::vector<Bytes> commands = CommandsSent(Reader());
        EXPECT_EQ(Bytes(commands.back().begin() + 10, commands.back().end()), c.parameters);
    }
    EXPECT_EQ(Context()->cardCaps.fl, c.fl);
    EXPECT_EQ(Context()->cardCaps.dl, c.dl);
    // A power-off is sent only on the way to the default rate, and that path has to pause exactly
    // once, for 100 ms; the other cases may not pause at all.
    bool fellBack = std::count(c.commands.begin(), c.commands.end(), kPowerOff) > 0;
    EXPECT_EQ(Pauses(), fellBack ? std::vector<DWORD>{100} : std::vector<DWORD>{});
}

INSTANTIATE_TEST_SUITE_P(Reader, ProtocolTest, ::testing::ValuesIn(kProtocolCases),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

}  // namespace
