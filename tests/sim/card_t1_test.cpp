// The card's side of T=1: block by block, what the card answers to what a reader sends.
#include <gtest/gtest.h>

#include "card_support.h"
#include "line_convention.h"

namespace {

const std::vector<BYTE> kSelect = HexBytes("00 A4 00 0C 02 3F 00");
const std::vector<BYTE> kDone = HexBytes("90 00");
// 38 bytes that the card answers with 34: its 32 data bytes and 90 00.
const std::vector<BYTE> kEcho = Concat(Concat(HexBytes("80 EE 00 00 20"), CountingBytes(32)), HexBytes("00"));

// Half-open: Part(kEcho, 16, 32) is bytes 16 to 31. The bounds are not checked, so from <= to <=
// bytes.size() must hold.
std::vector<BYTE> Part(const std::vector<BYTE>& bytes, size_t from, size_t to) {
    return std::vector<BYTE>(bytes.begin() + from, bytes.begin() + to);
}
// N(S) is bit 40 of the PCB. I(0, false, kDone) is 00 00 02 90 00 92, the last byte being the XOR
// of the others.
std::vector<BYTE> I(BYTE sequence, bool more, const std::vector<BYTE>& inf) {
    return T1Block(0, SimT1IPcb(sequence, more), inf);
}
// Here sequence is the number of the block expected next. Error 1 reports a bad check, 2 another
// fault: R(0, 2) is 00 82 00 82.
std::vector<BYTE> R(BYTE sequence, BYTE error = 0) {
    return T1Block(0, SimT1RPcb(sequence, error), {});
}
std::vector<BYTE> S(BYTE pcb, const std::vector<BYTE>& inf = {}) {
    return T1Block(0, pcb, inf);
}
std::vector<BYTE> Spoilt(std::vector<BYTE> frame) {
    // Turning over all bits of a correct check byte makes a match impossible, whatever the frame.
    frame.back() ^= 0xFF;
    return frame;
}

struct Step {
    std::vector<BYTE> toCard;
    std::vector<BYTE> fromCard;
};

// The default values let a table row stop after its steps. The requests and faults are queued
// before the first step, so their order has to fit the order of the card's blocks.
struct Conversation {
    const char* what;
    std::vector<Step> steps;
    std::vector<SimT1Request> requests = {};
    std::vector<SimT1Fault> faults = {};
    std::optional<BYTE> ifsc = std::nullopt;
    bool refuseIfsRequests = false;
};

// Starts a new card for each conversation, since block numbers, IFS values and queued requests
// carry over from step to step. One failing step may therefore make later ones fail too.
void Converse(const Conversation& conversation) {
    SimIsoCardConfig config;
    config.ifsc = conversation.ifsc;
    config.refuseIfsRequests = conversation.refuseIfsRequests;
    SimIsoCard card(config);
    card.Reset(false);
    for (const SimT1Request& request : conversation.requests) {
        card.QueueT1Request(request);
    }
    card.QueueT1Faults(conversation.faults);
    for (size_t i = 0; i < conversation.steps.size(); ++i) {
        const Step& step = conversation.steps[i];
        EXPECT_EQ(card.Exchange(step.toCard), step.fromCard) << conversation.what << ", step " << i + 1;
    }
}

TEST(CardT1, ExchangesChainingAndRecovery) {
    // In the second row, at IFSC 16, 38 bytes go as 16, 16 and 6, and the 34-byte answer comes as
    // 32 and 2, since the reader has offered no IFSD beyond the initial 32. The last block there,
    // 17 bytes, is over IFSC and is refused. Resynchronisation sets the block numbers back to 0,
    // so I(0) is taken again after it; an ABORT of the reader's chain does not, so the next block
    // there is I(1).
    const Conversation conversations[] = {
        {"IFS offer, then two commands",
         {{HexBytes("00 C1 01 FE 3E"), HexBytes("00 E1 01 FE 1E")},
          {HexBytes("00 00 07 00 A4 00 0C 02 3F 00 92"), HexBytes("00 00 02 90 00 92")},
          {HexBytes("00 40 07 00 A4 00 0C 02 3F 00 D2"), HexBytes("00 40 02 90 00 D2")}}},
        {"chained both ways at IFSC 16 and IFSD 32",
         {{I(0, true, Part(kEcho, 0, 16)), R(1)},
          {I(1, true, Part(kEcho, 16, 32)), R(0)},
          {I(0, false, Part(kEcho, 32, 38)), I(0, true, CountingBytes(32))},
          {R(1), I(1, false, kDone)},
          {I(1, false, CountingBytes(17)), R(1, 2)}},
         {}, {}, 16},
        {"bad frames, wrong N(S), retransmission, resynchronisation",
         {{Spoilt(I(0, false, kSelect)), R(0, 1)},
          {Concat(I(0, false, kSelect), {0x00}), R(0, 2)},
          {I(1, false, kSelect), R(0, 2)},
          {I(0, false, kSelect), I(0, false, kDone)},
          {Spoilt(R(0, 1)), R(1, 1)},
          {R(0, 1), I(0, false, kDone)},
          {HexBytes("00 C0 00 C0"), HexBytes("00 E0 00 E0")},
          {I(0, false, kSelect), I(0, false, kDone)},
          {HexBytes("00 00 00 00"), R(1, 2)}},
         {}, {}, std::nullopt},
        {"the reader aborts its chain",
         {{I(0, true, Part(kEcho, 0, 16)), R(1)},
          {HexBytes("00 C2 00 C2"), HexBytes("00 E2 00 E2")},
          {I(1, false, kSelect), I(0, false, kDone)}},
         {}, {}, 16},
        {"addresses swapped in the answer", {{T1Block(0x12, 0x00, kSelect), T1Block(0x21, 0x00, kDone)}}},
        {"IFS requests that cannot be taken",
         {{S(kSimT1Ifs, {0x00}), R(0, 2)}, {S(kSimT1Ifs, {0xFF}), R(0, 2)}, {S(kSimT1Ifs, {0x20, 0x20}), R(0, 2)},
          {S(kSimT1Ifs | kSimT1SResponse, {0x20}), R(0, 2)}}},
        {"IFS requests declined", {{HexBytes("00 C1 01 FE 3E"), R(0, 2)}}, {}, {}, std::nullopt, true},
    };
    for (const Conversation& conversation : conversations) {
        Converse(conversation);
    }
}

TEST(CardT1, RequestsFromTheCard) {
    // A queued request goes out in place of the card's next answer, and the S(response) releases
    // what was held back. An R-block in between repeats the request, not the answer. With IFSC
    // lowered to 8, the 9 bytes from 16 to 24 are refused and the 8 from 16 to 23 taken. ABORT and
    // VPP error leave the expected number where it was, so I(0) is sent again and accepted.
    const Conversation conversations[] = {
        {"WTX before the answer, asked again by an R-block",
         {{I(0, false, kSelect), HexBytes("00 C3 01 03 C1")},
          {R(0, 1), HexBytes("00 C3 01 03 C1")},
          {HexBytes("00 E3 01 03 E1"), I(0, false, kDone)}},
         {{kSimT1Wtx, {0x03}}}},
        {"two WTX in a row",
         {{I(0, false, kSelect), S(kSimT1Wtx, {0x01})},
          {S(0xE3, {0x01}), S(kSimT1Wtx, {0x02})},
          {S(0xE3, {0x02}), I(0, false, kDone)}},
         {{kSimT1Wtx, {0x01}}, {kSimT1Wtx, {0x02}}}},
        {"IFSC lowered to 8 in the middle of the reader's chain",
         {{I(0, true, Part(kEcho, 0, 16)), HexBytes("00 C1 01 08 C8")},
          {HexBytes("00 E1 01 08 E8"), R(1)},
          {I(1, true, Part(kEcho, 16, 25)), R(1, 2)},
          {I(1, true, Part(kEcho, 16, 24)), R(0)},
          {I(0, true, Part(kEcho, 24, 32)), R(1)},
          {I(1, false, Part(kEcho, 32, 38)), I(0, true, CountingBytes(32))}},
         {{kSimT1Ifs, {0x08}}}, {}, 16},
        {"ABORT: the block counts as not received",
         {{I(0, true, Part(kEcho, 0, 16)), HexBytes("00 C2 00 C2")},
          {HexBytes("00 E2 00 E2"), R(0)},
          {I(0, false, kSelect), I(0, false, kDone)}},
         {{kSimT1Abort, {}}}, {}, 16},
        {"VPP error instead of the answer",
         {{I(0, false, kSelect), HexBytes("00 E4 00 E4")}, {I(0, false, kSelect), I(0, false, kDone)}},
         {{kSimT1VppError, {}}}},
        {"an S(response) the card did not ask for", {{S(0xE3, {0x01}), R(0, 2)}}},
    };
    for (const Conversation& conversation : conversations) {
        Converse(conversation);
    }
}

TEST(CardT1, FaultsSpoilTheLineNotTheRetransmission) {
    const std::vector<BYTE> good = HexBytes("00 00 02 90 00 92");
    struct Case {
        SimT1Fault fault;
        std::vector<BYTE> onLine;
    };
    // badEdc turns 92 into 6D and badLength appends 00. wrongSequence sets bit 40 and works out
    // the check afresh, so D2 matches and the number is the one thing wrong.
    const Case cases[] = {
        {SimT1Fault::badEdc, HexBytes("00 00 02 90 00 6D")},
        {SimT1Fault::badLength, HexBytes("00 00 02 90 00 92 00")},
        {SimT1Fault::wrongSequence, HexBytes("00 40 02 90 00 D2")},
        {SimT1Fault::silent, {}},
    };
    for (const Case& c : cases) {
        // The faults are taken one for each block sent: none goes to the IFS answer, the fault
        // under test to the I-block. R(0, 1) then has to bring the undamaged block.
        const Conversation conversation = {
            "fault",
            {{HexBytes("00 C1 01 FE 3E"), HexBytes("00 E1 01 FE 1E")}, {I(0, false, kSelect), c.onLine}, {R(0, 1), good}},
            {},
            {SimT1Fault::none, c.fault}};
        Converse(conversation);
    }
}

TEST(CardT1, EndlessChainIsCutAtTheLongestCommand) {
    SimIsoCard card;
    card.Reset(false);
    // The longest extended command: 4 header bytes, 3 for Lc, 65535 data bytes and 2 for Le, 65544
    // in all.
    const size_t longest = 4 + 3 + 65535 + 2;
    BYTE sequence = 0;
    size_t received = 0;
    while (received + kSimT1MaxInf <= longest) {
        ASSERT_EQ(card.Exchange(I(sequence, true, CountingBytes(kSimT1MaxInf))), R(sequence ^ 1)) << received;
        sequence ^= 1;
        received += kSimT1MaxInf;
    }
    // One more full block would pass the limit. It is refused with N(R) still at its own number,
    // so it does not count as received.
    EXPECT_EQ(card.Exchange(I(sequence, true, CountingBytes(kSimT1MaxInf))), R(sequence, 2));
}

TEST(CardT1, CrcCardAndInverseCard) {
    EXPECT_EQ(SimT1Crc(reinterpret_cast<const BYTE*>("123456789"), 9), 0xBB3D);
    SimIsoCardConfig crcConfig;
    crcConfig.atr = SimAtrWithCheck(HexBytes("3B 80 81 71 FE 45 01"));
    SimIsoCard crcCard(crcConfig);
    crcCard.Reset(false);
    EXPECT_EQ(crcCard.Exchange(HexBytes("00 C1 01 FE 3E")), T1Block(0, SimT1RPcb(0, 2), {}, Edc::Crc))
        << "an LRC block is one byte short";
    const std::vector<BYTE> ifsRequest = T1Block(0, kSimT1Ifs, {0xFE}, Edc::Crc);
    // NAD, PCB, LEN, one data byte and a two-byte CRC.
    EXPECT_EQ(ifsRequest.size(), 6u);
    EXPECT_EQ(crcCard.Exchange(ifsRequest), T1Block(0, 0xE1, {0xFE}, Edc::Crc));
    EXPECT_EQ(crcCard.T1Ifsd(), 0xFE);

    SimIsoCardConfig inverseConfig;
    inverseConfig.atr = SimAtrWithCheck(HexBytes("3F 80 81 31 FE 45"));
    SimIsoCard inverseCard(inverseConfig);
    inverseCard.Reset(false);
    // This is 00 E1 01 FE 1E on the inverse line: E1 is 1110 0001, complemented 0001 1110, read
    // backwards 0111 1000, which is 78.
    EXPECT_EQ(inverseCard.Exchange(SimLineBytes(HexBytes("00 C1 01 FE 3E"), true)), HexBytes("FF 78 7F 80 87"));
    const std::vector<SimLineRecord> line = inverseCard.Line();
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line[1].bytes, HexBytes("00 C1 01 FE 3E"));
    EXPECT_EQ(line[2].line, HexBytes("FF 78 7F 80 87"));
    EXPECT_EQ(line[2].bytes, HexBytes("00 E1 01 FE 1E"));
}

}  // namespace
