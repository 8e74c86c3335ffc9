// The reader model at the APDU levels: whole APDUs in, whole answers out, with the reader running
// T=1 or T=0 with the card.
#include <gtest/gtest.h>

#include "apdu_protocol.h"
#include "card_support.h"

namespace {

// TD1 80 names T=0 and TD2 01 names T=1. An ATR that offers more than T=0 must end in a check
// byte, the XOR of the bytes after 3B: 80 xor 80 xor 01 = 01.
const std::vector<BYTE> kTwoProtocols = SimAtrWithCheck(HexBytes("3B 80 80 01"));  // T=0 default, T=1 offered

// Builds an extended case 4 command: four header bytes, 00 to mark extended lengths, a two-byte Lc
// with the high byte first, the data, then Le 0000. That adds 9 bytes, so 300 data bytes get Lc 01
// 2C and make 309. Lc holds at most 65535.
std::vector<BYTE> ExtendedEcho(const std::vector<BYTE>& data) {
    const std::vector<BYTE> header = {0x80, 0xEE, 0x00, 0x00, 0x00, static_cast<BYTE>(data.size() >> 8),
                                      static_cast<BYTE>(data.size())};
    return Concat(Concat(header, data), HexBytes("00 00"));
}

struct Started {
    std::shared_ptr<SimIsoCard> card;
    SimApduProtocol reader;
};

// The reader learns the protocols on offer from the ATR that Reset returns, so this must run
// before the first Transmit. A test queues its faults and requests afterwards.
void Start(Started* s, SimIsoCardConfig config) {
    s->card = std::make_shared<SimIsoCard>(config);
    s->reader.Start(s->card->Reset(false));
}

// Counts T=1 blocks by their PCB, the second byte after NAD. Mask A0 with value 20 finds I-blocks
// with the M bit, C0 with 80 finds R-blocks, and FF matches one exact PCB. The size check protects
// the read of index 1.
size_t CountFromReader(const SimIsoCard& card, BYTE pcbMask, BYTE pcb) {
    size_t count = 0;
    for (const LineExchange& exchange : Exchanges(card)) {
        count += exchange.toCard.size() > 1 && (exchange.toCard[1] & pcbMask) == pcb ? 1 : 0;
    }
    return count;
}

TEST(CardApduLevel, T1CardShortAndExtendedCommands) {
    Started s;
    Start(&s, SimIsoCardConfig());
    SimXfrAnswer answer = s.reader.Transmit(*s.card, HexBytes("00 A4 00 0C 02 3F 00"));
    EXPECT_EQ(answer.data, HexBytes("90 00"));
    const std::vector<LineExchange> first = Exchanges(*s.card);
    // The first Transmit carries two exchanges: the reader announces its block size FE (254), then
    // sends the select. The last byte of a block is the XOR of the others: 00 xor C1 xor 01 xor FE
    // = 3E.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (LineExchange{HexBytes("00 C1 01 FE 3E"), HexBytes("00 E1 01 FE 1E")})) << "IFSD offered once";
    EXPECT_EQ(first[1].fromCard, HexBytes("00 00 02 90 00 92"));

    // Drops the blocks of the select, so the counts below cover the echo alone.
    s.card->ClearLine();
    const std::vector<BYTE> data = CountingBytes(4096, 3);
    answer = s.reader.Transmit(*s.card, ExtendedEcho(data));
    EXPECT_EQ(answer.data, Concat(data, HexBytes("90 00")));
    // 16 full blocks carry 4064 bytes, and a 17th without M carries the last 41. The answer splits
    // the same way, 4064 and 34, and the reader acknowledges each block but the last with an
    // R-block.
    EXPECT_EQ(CountFromReader(*s.card, 0xA0, 0x20), 16u) << "4105 bytes in chained I-blocks of 254: 16 with M";
    EXPECT_EQ(CountFromReader(*s.card, 0xC0, 0x80), 16u) << "4098 bytes answered in 17 blocks: 16 R-blocks";
}

TEST(CardApduLevel, T1ReaderCopesWithRequestsAndBadBlocks) {
    Started s;
    Start(&s, SimIsoCardConfig());
    // The requests come in this order before the answer: more waiting time, then a block size of
    // 16 bytes. The 109-byte command has already gone out in one block by then, so the new size
    // does not split it.
    s.card->QueueT1Request({kSimT1Wtx, {0x02}});
    s.card->QueueT1Request({kSimT1Ifs, {0x10}});
    // The card's blocks: S(IFS response), S(WTX request) twice, S(IFS request), the answer twice.
    s.card->QueueT1Faults({SimT1Fault::none, SimT1Fault::badEdc, SimT1Fault::none, SimT1Fault::none,
                           SimT1Fault::wrongSequence});
    const std::vector<BYTE> data = CountingBytes(100);
    EXPECT_EQ(s.reader.Transmit(*s.card, ExtendedEcho(data)).data, Concat(data, HexBytes("90 00")));
    // The low bits of an R-block give the reason: 1 for a checksum error, 2 for any other error.
    // Both show N(R) 0, because the card's first I-block has not yet been accepted.
    EXPECT_EQ(CountFromReader(*s.card, 0xFF, 0x81), 1u) << "EDC error asked again";
    EXPECT_EQ(CountFromReader(*s.card, 0xFF, 0x82), 1u) << "wrong N(S) asked again";
    // E3 and E1 are the replies to the WTX and IFS requests. The full mask keeps the reader's own
    // IFS request, C1, out of the count.
    EXPECT_EQ(CountFromReader(*s.card, 0xFF, 0xE3), 1u);
    EXPECT_EQ(CountFromReader(*s.card, 0xFF, 0xE1), 1u);

}

TEST(CardApduLevel, T1ReaderGivesUpAsAMuteCard) {
    struct Case {
        const char* what;
        std::vector<SimT1Request> requests;
        std::vector<SimT1Fault> faults;
    };
    // The leading none lets the card's IFS response through, so the faults after it hit the answer
    // to the command. The request rows need no faults, since the request itself ends the exchange.
    const Case cases[] = {
        {"silent answer", {}, {SimT1Fault::none, SimT1Fault::silent}},
        {"four bad answers", {}, {SimT1Fault::none, SimT1Fault::badEdc, SimT1Fault::badEdc, SimT1Fault::badEdc,
                                  SimT1Fault::badEdc}},
        {"ABORT from the card", {{kSimT1Abort, {}}}, {}},
        {"VPP error", {{kSimT1VppError, {}}}, {}},
        {"IFS request for 0 bytes", {{kSimT1Ifs, {0x00}}}, {}},
    };
    for (const Case& c : cases) {
        // A new card and reader for each row keep leftover faults, requests and sequence numbers
        // out of the next one.
        Started s;
        Start(&s, SimIsoCardConfig());
        for (const SimT1Request& request : c.requests) {
            s.card->QueueT1Request(request);
        }
        s.card->QueueT1Faults(c.faults);
        EXPECT_TRUE(s.reader.Transmit(*s.card, HexBytes("00 A4 00 0C 02 3F 00")).mute) << c.what;
    }
}

TEST(CardApduLevel, T0CardThroughTpdus) {
    SimIsoCardConfig config;
    config.atr = SimT0CardAtr();
    Started s;
    Start(&s, config);
    struct Case {
        const char* what;
        std::vector<BYTE> command;
        std::vector<BYTE> answer;
        std::vector<LineExchange> line;
    };
    // The rows share one card: the case 3 row selects file 0101, which the case 2 row then reads.
    // That file has 32 bytes, so at offset 1E (30) only 2 remain; the card answers 6C 02 and the
    // reader repeats the header with 02. The card's lone EE is the procedure byte that asks for
    // the data.
    const Case cases[] = {
        {"case 4: GET RESPONSE follows 61xx",
         HexBytes("80 EE 00 00 03 01 02 03 00"),
         HexBytes("01 02 03 90 00"),
         {{HexBytes("80 EE 00 00 03"), HexBytes("EE")},
          {HexBytes("01 02 03"), HexBytes("61 03")},
          {HexBytes("00 C0 00 00 03"), HexBytes("C0 01 02 03 90 00")}}},
        {"case 3", HexBytes("00 A4 00 0C 02 01 01"), HexBytes("90 00"), {}},
        {"case 2: 6Cxx brings the exact length",
         HexBytes("00 B0 00 1E 10"),
         HexBytes("1E 1F 90 00"),
         {{HexBytes("00 B0 00 1E 10"), HexBytes("6C 02")}, {HexBytes("00 B0 00 1E 02"), HexBytes("B0 1E 1F 90 00")}}},
        {"case 1", HexBytes("00 12 00 00"), HexBytes("6D 00"), {{HexBytes("00 12 00 00 00"), HexBytes("6D 00")}}},
        {"extended: refused by the reader", ExtendedEcho(CountingBytes(300)), HexBytes("67 00"), {}},
        {"malformed: refused by the reader", HexBytes("00 A4 00 0C 05 3F"), HexBytes("67 00"), {}},
    };
    for (const Case& c : cases) {
        s.card->ClearLine();
        EXPECT_EQ(s.reader.Transmit(*s.card, c.command).data, c.answer) << c.what;
        // An empty line means "not checked" for the case 3 row, but for a 67 00 row it is the
        // expectation: the reader refused the command and nothing reached the card.
        if (!c.line.empty() || c.answer == HexBytes("67 00")) {
            EXPECT_EQ(Exchanges(*s.card), c.line) << c.what;
        }
    }
}

TEST(CardApduLevel, ProtocolFromTheParametersWithAPpsOfTheReader) {
    struct Case {
        const char* what;
        SimPpsMode mode;
        // Empty means that SetParameters is not called at all, which differs from asking for
        // protocol 0.
        std::optional<BYTE> parametersProtocol;
        bool mute;
        std::vector<BYTE> firstToCard;
    };
    // FF 01 FE is a PPS with PPS0 01: T=1 and no rate byte, closed by the XOR FF xor 01 = FE.
    // Without a PPS, the first bytes to the card are the five-byte T=0 header, with the file id
    // held back until the card asks for it.
    const Case cases[] = {
        {"T=1 asked: PPS", SimPpsMode::answer, 1, false, HexBytes("FF 01 FE")},
        {"T=1 asked, refused at the rate only", SimPpsMode::refuse, 1, false, HexBytes("FF 01 FE")},
        {"T=1 asked, PPS ignored", SimPpsMode::ignore, 1, true, HexBytes("FF 01 FE")},
        {"T=0 asked: the default, no PPS", SimPpsMode::answer, 0, false, HexBytes("00 A4 00 0C 02")},
        {"nothing asked: the default", SimPpsMode::answer, std::nullopt, false, HexBytes("00 A4 00 0C 02")},
    };
    for (const Case& c : cases) {
        SimIsoCardConfig config;
        config.atr = kTwoProtocols;
        config.pps = c.mode;
        Started s;
        Start(&s, config);
        if (c.parametersProtocol) {
            s.reader.SetParameters(*c.parametersProtocol, {});
        }
        // SetParameters gets no card, so a PPS can only go out within Transmit. Clearing here
        // makes it the first exchange recorded.
        s.card->ClearLine();
        const SimXfrAnswer answer = s.reader.Transmit(*s.card, HexBytes("00 A4 00 0C 02 3F 00"));
        EXPECT_EQ(answer.mute, c.mute) << c.what;
        if (!c.mute) {
            EXPECT_EQ(answer.data, HexBytes("90 00")) << c.what;
        }
        // Must stop the test when nothing was recorded, because the next line reads element 0.
        ASSERT_FALSE(Exchanges(*s.card).empty()) << c.what;
        EXPECT_EQ(Exchanges(*s.card)[0].toCard, c.firstToCard) << c.what;
        EXPECT_EQ(s.reader.Parameters().size(), c.parametersProtocol ? 1u : 0u) << c.what;
    }
}

}  // namespace
