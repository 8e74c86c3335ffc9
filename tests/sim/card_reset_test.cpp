// The card's answer to reset in both conventions, and its answers to PPS requests.
#include <gtest/gtest.h>

#include "card_support.h"
#include "line_convention.h"

namespace {

// T=0 (TD1) and T=1 (TD2): a negotiable card whose default protocol is T=0.
const std::vector<BYTE> kTwoProtocols = SimAtrWithCheck(HexBytes("3B 80 80 01"));

// Reset returns the bytes as they stand on the line, so an inverse card's ATR looks quite
// different from its configured value: 3F is 0011 1111, complemented 1100 0000, read backwards
// 0000 0011, which is 03. The mute card answers neither reset, yet each reset still leaves a
// record.
TEST(CardReset, AtrInEitherConvention) {
    SimIsoCardConfig inverseConfig;
    inverseConfig.atr = SimAtrWithCheck(HexBytes("3F 80 81 31 FE 45"));
    SimIsoCardConfig muteConfig;
    muteConfig.mute = true;
    struct Case {
        const char* what;
        SimIsoCardConfig config;
        std::vector<BYTE> line;
    };
    const Case cases[] = {
        {"direct", SimIsoCardConfig(), HexBytes("3B 80 81 31 FE 45 8B")},
        {"inverse", inverseConfig, HexBytes("03 FE 7E 73 80 5D 2E")},
        {"mute", muteConfig, {}},
    };
    for (const Case& c : cases) {
        SimIsoCard card(c.config);
        EXPECT_EQ(card.Reset(false), c.line) << c.what;
        EXPECT_EQ(card.Reset(true), c.line) << c.what;
        card.Deactivate();
        const std::vector<SimLineRecord> line = card.Line();
        ASSERT_EQ(line.size(), 3u) << c.what;
        EXPECT_EQ(line[0].event, SimLineEvent::coldReset);
        EXPECT_EQ(line[1].event, SimLineEvent::warmReset);
        EXPECT_EQ(line[2].event, SimLineEvent::deactivation);
        EXPECT_EQ(line[0].line, c.line) << c.what;
        // A record holds the contacts' bytes in line and the same data in direct convention in
        // bytes: 03 FE 7E and so on against 3F 80 81 for the inverse card.
        EXPECT_EQ(line[0].bytes, c.line.empty() ? std::vector<BYTE>() : c.config.atr) << c.what;
        EXPECT_FALSE(card.Protocol()) << c.what;
    }
    EXPECT_EQ(SimInvertByte(0x3F), 0x03);
}

// A PPS request is FF, PPS0, the optional PPS1 and PCK. The low half of PPS0 names the protocol,
// its bit 10 announces PPS1, and PCK makes the XOR of the whole request zero: FF ^ 11 ^ 13 ^ FD =
// 0. FF 12 13 FE has a right PCK too, so that case is ignored for its protocol T=2 alone.
TEST(CardReset, PpsAnswers) {
    struct Case {
        const char* what;
        SimPpsMode mode;
        std::vector<std::vector<BYTE>> requests;  // the pieces, one exchange each
        std::vector<BYTE> answer;                 // to the last piece
        BYTE protocol;
    };
    const Case cases[] = {
        {"T=1 accepted", SimPpsMode::answer, {HexBytes("FF 11 13 FD")}, HexBytes("FF 11 13 FD"), 1},
        {"T=0 accepted", SimPpsMode::answer, {HexBytes("FF 10 13 FC")}, HexBytes("FF 10 13 FC"), 0},
        {"without PPS1", SimPpsMode::answer, {HexBytes("FF 01 FE")}, HexBytes("FF 01 FE"), 1},
        {"in two pieces", SimPpsMode::answer, {HexBytes("FF 11"), HexBytes("13 FD")}, HexBytes("FF 11 13 FD"), 1},
        {"refused: default rate", SimPpsMode::refuse, {HexBytes("FF 11 13 FD")}, HexBytes("FF 01 FE"), 1},
        {"faster rate refused", SimPpsMode::refuseRate, {HexBytes("FF 11 13 FD")}, HexBytes("FF 01 FE"), 1},
        {"default rate taken", SimPpsMode::refuseRate, {HexBytes("FF 11 11 FF")}, HexBytes("FF 11 11 FF"), 1},
        {"ignored", SimPpsMode::ignore, {HexBytes("FF 11 13 FD")}, {}, 0},
        {"wrong PCK", SimPpsMode::answer, {HexBytes("FF 11 13 00")}, {}, 0},
        {"protocol not offered", SimPpsMode::answer, {HexBytes("FF 12 13 FE")}, {}, 0},
    };
    for (const Case& c : cases) {
        SimIsoCardConfig config;
        config.atr = kTwoProtocols;
        config.pps = c.mode;
        SimIsoCard card(config);
        card.Reset(false);
        // Before a PPS the card speaks the protocol its ATR names first, here T=0, so a 1 after
        // the exchange below comes from the request.
        EXPECT_EQ(card.Protocol(), 0) << c.what;
        std::vector<BYTE> answer;
        for (const std::vector<BYTE>& piece : c.requests) {
            // Overwritten by each piece, so the answer to an incomplete request is not checked.
            // The card has to keep FF 11 until 13 FD completes it.
            answer = card.Exchange(piece);
        }
        EXPECT_EQ(answer, c.answer) << c.what;
        EXPECT_EQ(card.Protocol(), c.protocol) << c.what;
    }
}

TEST(CardReset, PpsOnlyBeforeTheFirstExchange) {
    SimIsoCard card;  // T=1 only
    card.Reset(false);
    ASSERT_EQ(card.Exchange(HexBytes("00 C1 01 FE 3E")), HexBytes("00 E1 01 FE 1E"));
    // Read as T=1 this is NAD FF, PCB 11 and LEN 13, which promises 19 data bytes and a check byte
    // where one byte is left. Hence an R-block with error 2.
    EXPECT_EQ(card.Exchange(HexBytes("FF 11 13 FD")), HexBytes("00 82 00 82")) << "now a block with a bad length";
    card.Reset(false);
    EXPECT_EQ(card.Exchange(HexBytes("FF 11 13 FD")), HexBytes("FF 11 13 FD")) << "a reset allows it again";
}

TEST(CardReset, UnpoweredCardIsSilent) {
    SimIsoCard card;
    EXPECT_TRUE(card.Exchange(HexBytes("00 C1 01 FE 3E")).empty());
    card.Reset(false);
    card.Deactivate();
    EXPECT_TRUE(card.Exchange(HexBytes("00 C1 01 FE 3E")).empty());
    EXPECT_EQ(Exchanges(card).size(), 2u) << "what reached the contacts is recorded all the same";
}

TEST(CardReset, AtrReading) {
    struct Case {
        const char* what;
        std::vector<BYTE> atr;
        bool inverse;
        bool specific;
        // Bit n stands for T=n: 0x1 is T=0 only, 0x2 is T=1 only, 0x3 is both.
        WORD offered;
        BYTE protocol;
        BYTE ifsc;
        bool crc;
    };
    // Without T=1 interface bytes, IFSC is 32 and the check is an LRC. In 3B 80 90 01 11 80, TD1
    // 90 offers T=0 and announces TA2 and TD2; TA2 01 fixes T=1, which then counts as the default
    // in place of the first offer; TD2 11 announces TA3, whose 80 gives IFSC 128.
    const Case cases[] = {
        {"T=0 only", HexBytes("3B 00"), false, false, 0x1, 0, 32, false},
        {"T=1, IFSC 254", SimT1CardAtr(), false, false, 0x2, 1, 254, false},
        {"T=1 as sent inverse", SimLineBytes(SimAtrWithCheck(HexBytes("3F 80 81 31 FE 45")), true), true, false, 0x2, 1,
         254, false},
        {"T=1 with CRC (TC3 01)", SimAtrWithCheck(HexBytes("3B 80 81 71 20 45 01")), false, false, 0x2, 1, 32, true},
        {"T=0 and T=1", kTwoProtocols, false, false, 0x3, 0, 32, false},
        {"TA2 names T=1, IFSC in TA3", SimAtrWithCheck(HexBytes("3B 80 90 01 11 80")), false, true, 0x3, 1, 128, false},
        {"T=1 in TD1 only: no T=1 bytes", SimAtrWithCheck(HexBytes("3B 80 01")), false, false, 0x2, 1, 32, false},
    };
    for (const Case& c : cases) {
        const SimAtrReading reading = SimReadAtr(c.atr);
        EXPECT_EQ(reading.inverse, c.inverse) << c.what;
        EXPECT_EQ(reading.specific, c.specific) << c.what;
        EXPECT_EQ(reading.offeredProtocols, c.offered) << c.what;
        EXPECT_EQ(reading.defaultProtocol, c.protocol) << c.what;
        EXPECT_EQ(reading.ifsc, c.ifsc) << c.what;
        EXPECT_EQ(reading.crc, c.crc) << c.what;
    }
}

}  // namespace
