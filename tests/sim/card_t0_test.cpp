// T=0 at TPDU level: the card's procedure bytes and the reader model that follows them.
#include <gtest/gtest.h>

#include "card_support.h"
#include "line_convention.h"
#include "t0_tpdu_protocol.h"

namespace {

struct Command {
    const char* what;
    std::vector<BYTE> tpdu;
    std::vector<BYTE> answer;
    std::vector<LineExchange> line;  // what the card saw and said; empty: not checked
};

// The same commands under each way a card may send its procedure bytes: the answers stay, the
// line changes.
TEST(CardT0, TpdusThroughTheReaderProtocol) {
    // The commands run in this order on one card and lean on its state: the first read must come
    // before the update that puts AA BB at the start, and each GET RESPONSE asks for what an
    // earlier command left waiting. The FCP gives the file size as 00 20, 32 bytes, so a read of 4
    // at offset 1E (30) finds 2 and ends in 6C 02. The 6C 03 leaves the echo data in place for the
    // next request.
    const std::vector<Command> commands = {
        {"select, data to the card",
         HexBytes("00 A4 00 0C 02 01 01"),
         HexBytes("90 00"),
         {{HexBytes("00 A4 00 0C 02"), HexBytes("A4")}, {HexBytes("01 01"), HexBytes("90 00")}}},
        {"read, data from the card",
         HexBytes("00 B0 00 00 04"),
         HexBytes("00 01 02 03 90 00"),
         {{HexBytes("00 B0 00 00 04"), HexBytes("B0 00 01 02 03 90 00")}}},
        {"read past the end: the exact length", HexBytes("00 B0 00 1E 04"), HexBytes("6C 02"), {}},
        {"update", HexBytes("00 D6 00 00 02 AA BB"), HexBytes("90 00"), {}},
        {"select with FCP waits", HexBytes("00 A4 00 00 02 01 01"), HexBytes("61 0D"), {}},
        {"get response", HexBytes("00 C0 00 00 0D"), HexBytes("62 0B 80 02 00 20 82 01 01 83 02 01 01 90 00"), {}},
        {"unknown instruction: no procedure byte",
         HexBytes("00 12 00 00 00"),
         HexBytes("6D 00"),
         {{HexBytes("00 12 00 00 00"), HexBytes("6D 00")}}},
        {"6X is no instruction", HexBytes("00 6A 00 00 00"), HexBytes("6D 00"), {}},
        {"unknown class", HexBytes("A0 B0 00 00 01"), HexBytes("6E 00"), {}},
        {"echo waits for GET RESPONSE", HexBytes("80 EE 00 00 03 01 02 03"), HexBytes("61 03"), {}},
        {"get response, too much asked", HexBytes("00 C0 00 00 04"), HexBytes("6C 03"), {}},
        {"echo answer", HexBytes("00 C0 00 00 03"), HexBytes("01 02 03 90 00"), {}},
        {"select the large file", HexBytes("00 A4 00 0C 02 01 02"), HexBytes("90 00"), {}},
        {"read 256 with P3 00", HexBytes("00 B0 00 00 00"), Concat(CountingBytes(256), HexBytes("90 00")), {}},
    };
    struct Behaviour {
        const char* what;
        SimT0Behaviour t0;
        std::vector<LineExchange> selectLine;
    };
    // SimT0Behaviour takes the number of NULL bytes (60), then the byte-by-byte switch. The
    // complement of INS, A4 ^ FF = 5B, asks for a single data byte, so two data bytes cost two
    // rounds; INS itself asks for all the rest at once.
    const Behaviour behaviours[] = {
        {"INS", {}, commands[0].line},
        {"NULL bytes", {2, false},
         {{HexBytes("00 A4 00 0C 02"), HexBytes("60 60 A4")}, {HexBytes("01 01"), HexBytes("60 60 90 00")}}},
        {"byte by byte", {0, true},
         {{HexBytes("00 A4 00 0C 02"), HexBytes("5B")}, {HexBytes("01"), HexBytes("5B")}, {HexBytes("01"), HexBytes("90 00")}}},
    };
    for (const Behaviour& behaviour : behaviours) {
        SimIsoCardConfig config;
        config.atr = SimT0CardAtr();
        config.t0 = behaviour.t0;
        SimIsoCard card(config);
        SimT0TpduProtocol reader;
        reader.Start(card.Reset(false));
        for (const Command& command : commands) {
            // Drops the ATR and the earlier commands, so that Exchanges shows this command alone.
            card.ClearLine();
            const SimXfrAnswer answer = reader.Transmit(card, command.tpdu);
            EXPECT_FALSE(answer.mute) << behaviour.what << ": " << command.what;
            EXPECT_EQ(answer.data, command.answer) << behaviour.what << ": " << command.what;
            // The address picks out the first command, whose line is listed for each behaviour.
            // The other listed lines hold only for a card that sends plain INS, hence the test on
            // byteByByte and nullBytes.
            if (&command == &commands[0]) {
                EXPECT_EQ(Exchanges(card), behaviour.selectLine) << behaviour.what;
            } else if (!command.line.empty() && !behaviour.t0.byteByByte && behaviour.t0.nullBytes == 0) {
                EXPECT_EQ(Exchanges(card), command.line) << command.what;
            }
        }
        // The update wrote AA in first place. This shows that its data reached the file, which the
        // status 90 00 alone would not.
        EXPECT_EQ(card.File(kSimSmallFile)->at(0), 0xAA) << behaviour.what;
    }
}

TEST(CardT0, InverseConventionOnTheLine) {
    SimIsoCardConfig config;
    config.atr = HexBytes("3F 00");
    SimIsoCard card(config);
    SimT0TpduProtocol reader;
    const std::vector<BYTE> atr = card.Reset(false);
    EXPECT_EQ(atr, HexBytes("03 FF"));
    reader.Start(atr);
    const std::vector<BYTE> select = HexBytes("00 A4 00 0C 02 01 01");
    // Transmit takes and returns line bytes, so the reader model needs the convention, learnt from
    // the ATR given to Start, to find INS and P3 in them.
    const SimXfrAnswer answer = reader.Transmit(card, SimLineBytes(select, true));
    EXPECT_EQ(answer.data, SimLineBytes(HexBytes("90 00"), true));
    const std::vector<SimLineRecord> line = card.Line();
    // ATR, header, procedure byte, data and status. The procedure byte A4 is 1010 0100,
    // complemented 0101 1011, read backwards 1101 1010, which is DA.
    ASSERT_EQ(line.size(), 5u);
    EXPECT_EQ(line[1].line, SimLineBytes(HexBytes("00 A4 00 0C 02"), true));
    EXPECT_EQ(line[1].bytes, HexBytes("00 A4 00 0C 02"));
    EXPECT_EQ(line[2].bytes, HexBytes("A4"));
    EXPECT_EQ(line[2].line, HexBytes("DA"));
}

TEST(CardT0, PpsPassesThrough) {
    SimIsoCardConfig config;
    config.atr = SimT0CardAtr();
    SimIsoCard card(config);
    SimT0TpduProtocol reader;
    reader.Start(card.Reset(false));
    // Four bytes are too few for a TPDU, as the first case of the next test shows, yet this
    // request goes to the card and its echo comes back.
    EXPECT_EQ(reader.Transmit(card, HexBytes("FF 10 11 FE")).data, HexBytes("FF 10 11 FE"));
}

// The reader model must survive a card or a host that breaks the character protocol.
TEST(CardT0, BrokenExchangesEndMute) {
    struct Case {
        const char* what;
        std::vector<BYTE> tpdu;
        std::vector<std::vector<BYTE>> cardAnswers;
        size_t bytesToCard;  // exchanges that reached the card
    };
    // The count tells where the exchange stopped: 0 when the host's TPDU is refused before
    // anything is sent, 1 when it ends after the header, 2 when the data went out as well. In the
    // D6 case the second D6 asks for data when none is left.
    const Case cases[] = {
        {"four bytes", HexBytes("00 B0 00 00"), {}, 0},
        {"data shorter than P3", HexBytes("00 D6 00 00 03 01 02"), {}, 0},
        {"silent card", HexBytes("00 B0 00 00 02"), {}, 1},
        {"unknown procedure byte", HexBytes("00 B0 00 00 02"), {HexBytes("42")}, 1},
        {"data cut short", HexBytes("00 B0 00 00 02"), {HexBytes("B0 01")}, 1},
        {"SW1 without SW2", HexBytes("00 B0 00 00 02"), {HexBytes("B0 01 02 90")}, 1},
        {"INS again after all data", HexBytes("00 D6 00 00 01 01"), {HexBytes("D6"), HexBytes("D6")}, 2},
        {"only NULL bytes", HexBytes("00 B0 00 00 02"), {HexBytes("60 60 60")}, 1},
    };
    for (const Case& c : cases) {
        auto card = std::make_shared<SimScriptedCard>(SimT0CardAtr());
        for (const std::vector<BYTE>& answer : c.cardAnswers) {
            card->QueueAnswer(answer);
        }
        SimT0TpduProtocol reader;
        reader.Start(card->Reset(false));
        const SimXfrAnswer answer = reader.Transmit(*card, c.tpdu);
        EXPECT_TRUE(answer.mute) << c.what;
        EXPECT_EQ(card->Received().size(), c.bytesToCard) << c.what;
    }
}

}  // namespace
