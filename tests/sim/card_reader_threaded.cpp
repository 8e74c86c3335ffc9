// The ISO card in a simulated reader, driven by CCID messages at each exchange level.
#include <gtest/gtest.h>

#include <memory>

#include "apdu_protocol.h"
#include "card_support.h"
#include "ccid_reader.h"
#include "sim_usb_host.h"
#include "line_convention.h"
#include "t0_tpdu_protocol.h"

namespace {

constexpr BYTE kPowerOn = 0x62;
constexpr BYTE kSetParameters = 0x61;
constexpr BYTE kXfrBlock = 0x6F;
constexpr BYTE kDone = 0x00;   // bStatus: command done, card active
constexpr BYTE kMute = 0x41;   // bStatus: failed, card inactive (bError ICC_MUTE)

struct Step {
    const char* what;
    std::vector<BYTE> command;  // a CCID message
    BYTE status;
    std::vector<BYTE> payload;
};

// Start plugs in a reader with the wanted exchange level, and Play sends it CCID messages and
// checks the replies. The fixture keeps a share of the card, so a test can afterwards compare what
// the host sent with what reached the card.
class CardInReader : public SimReaderTest {
protected:
    // The default of 271 is the 10-byte CCID header and 261 bytes of payload. The protocol given
    // must suit the level: one that takes TPDUs for the TPDU level, one that takes APDUs for the
    // others.
    void Start(DWORD level, std::shared_ptr<SimIsoCard> insertedCard, std::shared_ptr<SimSlotProtocol> protocol,
               DWORD maxMessage = 271) {
        SimReaderConfig config;
        config.interfaces[0].ccid.dwFeatures = level;
        config.interfaces[0].ccid.dwMaxCCIDMessageLength = maxMessage;
        card = std::move(insertedCard);
        PlugReader(config, card, std::move(protocol));
    }
    void Play(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            const std::vector<BYTE> answer = Exchange(step.command);
            // The header must be complete before byte 7, bStatus, is read. A failure leaves Play
            // only; the calling test goes on.
            ASSERT_GE(answer.size(), 10u) << step.what;
            EXPECT_EQ(answer[7], step.status) << step.what;
            EXPECT_EQ(AnswerPayload(answer), step.payload) << step.what;
        }
    }
    // The level parameter goes out low byte first, in the last two header bytes. It is 0 except
    // when a long APDU is chained over several messages.
    static std::vector<BYTE> Xfr(BYTE sequence, const std::vector<BYTE>& payload, WORD level = 0) {
        return CcidMessage(kXfrBlock, 0, sequence, payload, 0, static_cast<BYTE>(level), static_cast<BYTE>(level >> 8));
    }

    std::shared_ptr<SimIsoCard> card;
};

TEST_F(CardInReader, TpduLevelT1) {
    auto protocol = std::make_shared<SimTpduPassThrough>();
    Start(kSimLevelTpdu, std::make_shared<SimIsoCard>(), protocol);
    // Fi/Di 11, checksum type LRC, no extra guard time, waiting times 45, no clock stop, card
    // block size FE (254) and NAD 00.
    const std::vector<BYTE> parameters = HexBytes("11 10 00 45 00 FE 00");
    // At this level the host does the protocol work itself: it sends the PPS, tells the reader the
    // parameters, and frames each T=1 block with its checksum.
    Play({
        {"power on", CcidMessage(kPowerOn, 0, 1), kDone, SimT1CardAtr()},
        {"PPS", Xfr(2, HexBytes("FF 11 11 FF")), kDone, HexBytes("FF 11 11 FF")},
        {"set parameters", CcidMessage(kSetParameters, 0, 3, parameters, 1), kDone, parameters},
        {"IFS", Xfr(4, HexBytes("00 C1 01 FE 3E")), kDone, HexBytes("00 E1 01 FE 1E")},
        {"select", Xfr(5, T1Block(0, 0x00, HexBytes("00 A4 00 0C 02 3F 00"))), kDone, HexBytes("00 00 02 90 00 92")},
    });
    const std::vector<SimParameterRecord> recorded = protocol->Parameters();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].protocolNum, 1);
    EXPECT_EQ(recorded[0].parameters, parameters);
    // PPS, IFS and select reach the card; setting the parameters concerns the reader alone.
    EXPECT_EQ(Exchanges(*card).size(), 3u);
}

TEST_F(CardInReader, TpduLevelT0InInverseConvention) {
    SimIsoCardConfig config;
    config.atr = HexBytes("3F 00");
    Start(kSimLevelTpdu, std::make_shared<SimIsoCard>(config), std::make_shared<SimT0TpduProtocol>());
    // The host sees raw line bytes, each with its bits inverted and in reverse order. 3F is
    // 00111111, inverted 11000000, reversed 00000011, so the ATR 3F 00 arrives as 03 FF. Commands
    // need the same conversion on the way out.
    const auto inverted = [](const char* hex) { return SimLineBytes(HexBytes(hex), true); };
    Play({
        {"power on", CcidMessage(kPowerOn, 0, 1), kDone, HexBytes("03 FF")},
        {"select", Xfr(2, inverted("00 A4 00 0C 02 01 01")), kDone, inverted("90 00")},
        {"read", Xfr(3, inverted("00 B0 00 00 04")), kDone, inverted("00 01 02 03 90 00")},
        {"header alone", Xfr(4, inverted("00 B0 00 00")), kMute, {}},
    });
    const std::vector<SimLineRecord> line = card->Line();
    // Guards the indexes below. Record 1 is the header and record 3 the data, with the card's
    // procedure byte between them; the card's record holds the bytes already converted back.
    ASSERT_GE(line.size(), 4u);
    EXPECT_EQ(line[1].bytes, HexBytes("00 A4 00 0C 02")) << "the card sees the header";
    EXPECT_EQ(line[3].bytes, HexBytes("01 01")) << "then the data";
}

TEST_F(CardInReader, ShortApduLevel) {
    Start(kSimLevelShortApdu, std::make_shared<SimIsoCard>(), std::make_shared<SimApduProtocol>());
    // Plain APDUs go in and the reader runs T=1 by itself. The longest answer, 256 bytes and the
    // status, is 258 and fits one message of 261.
    Play({
        {"power on", CcidMessage(kPowerOn, 0, 1), kDone, SimT1CardAtr()},
        {"select", Xfr(2, HexBytes("00 A4 00 0C 02 01 02")), kDone, HexBytes("90 00")},
        {"read 256", Xfr(3, HexBytes("00 B0 00 00 00")), kDone, Concat(CountingBytes(256), HexBytes("90 00"))},
        {"unknown class", Xfr(4, HexBytes("A0 B0 00 00 00")), kDone, HexBytes("6E 00")},
    });
}

TEST_F(CardInReader, ExtendedApduLevelChainsBothWays) {
    Start(kSimLevelExtendedApdu, std::make_shared<SimIsoCard>(), std::make_shared<SimApduProtocol>(), 271);
    const std::vector<BYTE> data = CountingBytes(600, 9);
    const std::vector<BYTE> command = Concat(Concat(HexBytes("80 EE 00 00 00 02 58"), data), HexBytes("00 00"));  // 609 bytes
    const std::vector<BYTE> answer = Concat(data, HexBytes("90 00"));                                        // 602 bytes
    // Clamps the end of the part to the data, but not its start, so from must not exceed the size.
    const auto part = [](const std::vector<BYTE>& bytes, size_t from, size_t to) {
        return std::vector<BYTE>(bytes.begin() + from, bytes.begin() + std::min(to, bytes.size()));
    };
    // The command travels as 261 + 261 + 87 bytes, with level 1 for the beginning, 3 for the
    // middle and 2 for the end. The answer returns as 261 + 261 + 80; an empty message with level
    // 10 hex asks for each further part. The messages must keep this order.
    Play({
        {"power on", CcidMessage(kPowerOn, 0, 1), kDone, SimT1CardAtr()},
        {"command begins", Xfr(2, part(command, 0, 261), 0x0001), kDone, {}},
        {"command continues", Xfr(3, part(command, 261, 522), 0x0003), kDone, {}},
        {"command ends", Xfr(4, part(command, 522, 609), 0x0002), kDone, part(answer, 0, 261)},
        {"next part", Xfr(5, {}, 0x0010), kDone, part(answer, 261, 522)},
        {"last part", Xfr(6, {}, 0x0010), kDone, part(answer, 522, 602)},
    });
    size_t blocks = 0;
    for (const LineExchange& exchange : Exchanges(*card)) {
        // A clear top bit in the PCB marks an I-block, which leaves out the IFS request and the
        // R-blocks that acknowledge the answer. The 609 bytes go as 254 + 254 + 101, whatever the
        // split into CCID messages was.
        blocks += exchange.toCard.size() > 1 && (exchange.toCard[1] & 0x80) == 0 ? 1 : 0;
    }
    EXPECT_EQ(blocks, 3u) << "609 bytes reach the card in three I-blocks of at most 254";
}

}  // namespace
