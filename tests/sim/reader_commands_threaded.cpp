// The simulated reader's CCID command handling and framing, seen from the bulk pipes.
#include <gtest/gtest.h>

#include <memory>

#include "byte_strings.h"
#include "ccid_reader.h"
#include "sim_usb_host.h"

namespace {

// The tests send CCID commands through the simulated reader's bulk-out pipe and compare the
// answers from bulk-in field by field. The fixture's Start plugs in a reader with a scripted card;
// a test then powers that card before it sends XfrBlocks, because an unpowered card is answered as
// mute. What the answers alone can't show is checked in the card's list of received blocks and in
// the reader's records of transfers and messages. Two small card classes further down replace the
// scripted card where the reset kind or the answer buffer matters.
const std::vector<BYTE> kAtr = {0x3B, 0x02, 0x14, 0x50};

class ReaderCommands : public SimReaderTest {
protected:
    // The config goes in by value, so a test makes its changes before calling this. The card stays
    // in the fixture for queueing answers and for looking at what arrived.
    void Start(SimReaderConfig config = SimReaderConfig()) {
        card = std::make_shared<SimScriptedCard>(kAtr);
        PlugReader(config, card);
    }
    // Gives one size per recorded transfer of the pipe, oldest first. Earlier exchanges count too
    // unless the test has called ClearRecords.
    std::vector<DWORD> Moved(SimPipe pipe) {
        std::vector<DWORD> sizes;
        for (const SimTransferRecord& transfer : reader->Transfers()) {
            if (transfer.pipe == pipe) {
                sizes.push_back(transfer.moved);
            }
        }
        return sizes;
    }
    // Uses bSeq 0, so the tests number their own commands from 1. A bStatus of 0 means the command
    // succeeded and the card is active.
    void PowerOn() { ASSERT_EQ(Exchange(CcidMessage(0x62, 0, 0)).at(7), 0x00); }

    std::shared_ptr<SimScriptedCard> card;
};

// Header of an answer: type, bSlot, bSeq, bStatus, bError, byte 9.
std::vector<BYTE> Header(const std::vector<BYTE>& answer) {
    // Leaves out dwLength (bytes 1 to 4), which the tests check through AnswerLength. With at(),
    // an answer shorter than ten bytes throws instead of being read past its end.
    return {answer.at(0), answer.at(5), answer.at(6), answer.at(7), answer.at(8), answer.at(9)};
}

TEST_F(ReaderCommands, EachCommandGetsItsAnswer) {
    SimReaderConfig config;
    config.slotCount = 2;
    config.interfaces[0].ccid.dwProtocols = 0x2;  // T=1 only
    Start(config);
    // Echoing the command with 0x90 added shows both directions: {1, 2} must reach the handler,
    // and {1, 2, 0x90} must come back.
    reader->SetEscapeHandler([](const std::vector<BYTE>& command) {
        std::vector<BYTE> answer = command;
        answer.push_back(0x90);
        return answer;
    });
    struct Case {
        const char* what;
        std::vector<BYTE> command;
        std::vector<BYTE> header;
        std::vector<BYTE> payload;
    };
    // A T=1 parameter block has seven bytes. The five-byte blocks below have the T=0 size, so
    // sending one as protocol 1 is refused for its length.
    const std::vector<BYTE> t1Parameters = {0x11, 0x10, 0x00, 0x45, 0x00, 0xFE, 0x00};
    // The cases share one reader and depend on their order: slot status reads 0x01 before power
    // on, 0x00 after it, and 0x01 again after power off. In bStatus the low two bits are the card
    // state (0 active, 1 inactive, 2 absent) and 0x40 marks a failed command, so 0x42 is a failure
    // on an empty slot. A bError such as 1, 5 or 7 is the offset of the refused header field:
    // dwLength, bSlot, or the protocol or power select in byte 7.
    const std::vector<Case> cases = {
        {"slot status, card unpowered", CcidMessage(0x65, 0, 1), {0x81, 0, 1, 0x01, 0, 0}, {}},
        {"power on", CcidMessage(0x62, 0, 2), {0x80, 0, 2, 0x00, 0, 0}, kAtr},
        {"slot status, card powered", CcidMessage(0x65, 0, 3), {0x81, 0, 3, 0x00, 0, 0}, {}},
        {"set parameters T=1", CcidMessage(0x61, 0, 4, t1Parameters, 1), {0x82, 0, 4, 0x00, 0, 1}, t1Parameters},
        {"set parameters T=0 refused", CcidMessage(0x61, 0, 5, CountingBytes(5), 0), {0x82, 0, 5, 0x40, 7, 0}, {}},
        {"set parameters, wrong length", CcidMessage(0x61, 0, 6, CountingBytes(5), 1), {0x82, 0, 6, 0x40, 1, 0}, {}},
        {"escape", CcidMessage(0x6B, 0, 7, {1, 2}), {0x83, 0, 7, 0x00, 0, 0}, {1, 2, 0x90}},
        {"power off", CcidMessage(0x63, 0, 8), {0x81, 0, 8, 0x01, 0, 0}, {}},
        {"empty slot", CcidMessage(0x62, 1, 9), {0x80, 1, 9, 0x42, 0xFE, 0}, {}},
        {"no such slot", CcidMessage(0x65, 2, 10), {0x81, 2, 10, 0x42, 5, 0}, {}},
        {"unknown command", CcidMessage(0x69, 0, 11), {0x81, 0, 11, 0x41, 0, 0}, {}},
        {"bad power select", CcidMessage(0x62, 0, 12, {}, 9), {0x80, 0, 12, 0x41, 7, 0}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<BYTE> answer = Exchange(c.command);
        ASSERT_GE(answer.size(), 10u) << c.what;
        EXPECT_EQ(Header(answer), c.header) << c.what;
        EXPECT_EQ(AnswerLength(answer), c.payload.size()) << c.what;
        EXPECT_EQ(AnswerPayload(answer), c.payload) << c.what;
    }
    // Just the one good power on reached the card; the empty slot and the bad power select caused
    // no reset.
    EXPECT_EQ(card->ResetCount(), 1u);
    EXPECT_FALSE(card->Active());
}

TEST_F(ReaderCommands, CommandsAndAnswersTravelIn64BytePieces) {
    Start();
    PowerOn();
    card->QueueAnswer(CountingBytes(100, 0x40));
    card->QueueAnswer(CountingBytes(54, 0x80));  // an answer of exactly 64 bytes
    // Drops the records of the power on, so that the sizes and message indexes below start with
    // the XfrBlock.
    reader->ClearRecords();

    const std::vector<BYTE> command = CcidMessage(0x6F, 0, 1, CountingBytes(140));
    const std::vector<BYTE> answer = Exchange(command);
    // The command is 10 + 140 = 150 bytes, which is 64 + 64 + 22; the answer is 10 + 100 = 110,
    // which is 64 + 46.
    EXPECT_EQ(Moved(SimPipe::bulkOut), (std::vector<DWORD>{64, 64, 22}));
    EXPECT_EQ(Moved(SimPipe::bulkIn), (std::vector<DWORD>{64, 46}));
    EXPECT_EQ(card->Received().back(), CountingBytes(140));
    EXPECT_EQ(AnswerPayload(answer), CountingBytes(100, 0x40));

    // Two answers waiting: a transfer never takes the start of the next one.
    host->SendMessage(CcidMessage(0x6F, 0, 2, {1}));
    host->SendMessage(CcidMessage(0x65, 0, 3));
    // The first answer fills its 64 bytes exactly, so no short piece marks its end. The next read
    // must still bring the ten status bytes, with no empty transfer in between.
    EXPECT_EQ(host->BulkIn().data.size(), 64u);
    const std::vector<BYTE> status = host->BulkIn().data;
    ASSERT_EQ(status.size(), 10u);
    EXPECT_EQ(status[0], 0x81);

    const std::vector<SimCcidMessage> messages = reader->Messages();
    // Three commands and three answers since ClearRecords. Messages are recorded whole, however
    // many transfers carried them.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].pipe, SimPipe::bulkOut);
    EXPECT_EQ(messages[0].bytes, command);
    EXPECT_EQ(messages[1].pipe, SimPipe::bulkIn);
    EXPECT_EQ(messages[1].bytes, answer);
}

TEST_F(ReaderCommands, ARecordLimitKeepsTheLatestRecordsOnly) {
    Start();
    reader->SetRecordLimit(4);
    for (BYTE sequence = 0; sequence < 20; ++sequence) {
        Exchange(CcidMessage(0x65, 0, sequence));
    }
    const std::vector<SimCcidMessage> messages = reader->Messages();
    ASSERT_GE(messages.size(), 4u);
    // Twenty exchanges make forty messages. The bounds of 4 to 7 leave the reader free to trim its
    // records in batches instead of after each message.
    EXPECT_LT(messages.size(), 8u);
    EXPECT_EQ(messages.back().pipe, SimPipe::bulkIn);
    EXPECT_EQ(messages.back().bytes.at(6), 19) << "the answer to the last command";
    EXPECT_EQ(messages[messages.size() - 2].bytes, CcidMessage(0x65, 0, 19));
    EXPECT_GE(reader->Transfers().size(), 4u);
    EXPECT_LT(reader->Transfers().size(), 8u);
}

TEST_F(ReaderCommands, CardSilenceAndAnUnpoweredCardAreReportedMute) {
    Start();
    std::vector<BYTE> answer = Exchange(CcidMessage(0x6F, 0, 0, {0x00, 0xC1, 0x01, 0xFE, 0x3E}));
    EXPECT_EQ(Header(answer), (std::vector<BYTE>{0x80, 0, 0, 0x41, 0xFE, 0})) << "unpowered";
    PowerOn();
    // This card is powered but has no answer queued. The header is the same as for the unpowered
    // card apart from bSeq.
    answer = Exchange(CcidMessage(0x6F, 0, 1, {0xFF, 0x11, 0x94, 0x7A}));
    EXPECT_EQ(Header(answer), (std::vector<BYTE>{0x80, 0, 1, 0x41, 0xFE, 0})) << "no answer left";
    // Just the second block is counted: the one sent before power on was refused without reaching
    // the card.
    EXPECT_EQ(card->Received().size(), 1u);
}

TEST_F(ReaderCommands, OversizedCommandsAreRefusedAndTheNextOneIsClean) {
    SimReaderConfig config;
    // The limit covers header and data together: 10 + 60 = 70 is too long, while 10 + 54 = 64 just
    // fits.
    config.interfaces[0].ccid.dwMaxCCIDMessageLength = 64;
    Start(config);
    PowerOn();
    card->QueueAnswer({0x90, 0x00});
    EXPECT_EQ(Header(Exchange(CcidMessage(0x6F, 0, 1, CountingBytes(60)))), (std::vector<BYTE>{0x80, 0, 1, 0x40, 1, 0}));
    // The refused block must not use up the queued answer, which the next command still expects.
    EXPECT_TRUE(card->Received().empty());
    // The bytes of the refused command beyond the limit have to be consumed as well, or they would
    // be read as the header of this one.
    EXPECT_EQ(AnswerPayload(Exchange(CcidMessage(0x6F, 0, 2, CountingBytes(54)))), (std::vector<BYTE>{0x90, 0x00}));
}

TEST_F(ReaderCommands, ExtendedLevelChainsCommandsAndAnswers) {
    SimReaderConfig config;
    config.interfaces[0].ccid.dwFeatures = kSimLevelExtendedApdu;
    config.interfaces[0].ccid.dwMaxCCIDMessageLength = 271;  // 261 bytes of data per message
    Start(config);
    PowerOn();
    card->QueueAnswer(CountingBytes(600, 7));
    const std::vector<BYTE> command = CountingBytes(600, 1);
    const auto piece = [&](size_t offset, size_t length) {
        return std::vector<BYTE>(command.begin() + offset, command.begin() + offset + length);
    };
    // The level is the wLevelParameter sent with the block; chain is the bChainParameter expected
    // in byte 9 of the answer.
    struct Step {
        std::vector<BYTE> sent;
        WORD level;
        BYTE chain;
        size_t answerLength;
    };
    // The command goes out as 261 + 261 + 78 = 600 bytes: level 1 begins it, 3 continues it and 2
    // ends it. Until the end, the reader answers with no data and chain 0x10, asking for more. The
    // response returns in the same sizes with chain 1, 3 and 2, and the empty blocks with level
    // 0x10 fetch its later parts.
    const std::vector<Step> steps = {
        {piece(0, 261), 0x0001, 0x10, 0},   {piece(261, 261), 0x0003, 0x10, 0},
        {piece(522, 78), 0x0002, 0x01, 261}, {{}, 0x0010, 0x03, 261},
        {{}, 0x0010, 0x02, 78},
    };
    std::vector<BYTE> response;
    BYTE sequence = 1;
    for (const Step& step : steps) {
        // The level travels low byte first, in bytes 8 and 9.
        const std::vector<BYTE> answer = Exchange(CcidMessage(0x6F, 0, sequence++, step.sent, 0,
                                                              static_cast<BYTE>(step.level), step.level >> 8));
        ASSERT_GE(answer.size(), 10u);
        EXPECT_EQ(answer[7], 0x00);
        EXPECT_EQ(answer[9], step.chain);
        EXPECT_EQ(AnswerLength(answer), step.answerLength);
        const std::vector<BYTE> payload = AnswerPayload(answer);
        response.insert(response.end(), payload.begin(), payload.end());
    }
    // The card sees one joined command of 600 bytes, not the three pieces.
    EXPECT_EQ(card->Received(), (std::vector<std::vector<BYTE>>{command}));
    EXPECT_EQ(response, CountingBytes(600, 7));

    // The five steps used bSeq 1 to 5, so this one carries 6. The bError of 8 is the offset of
    // wLevelParameter.
    const std::vector<BYTE> refused = Exchange(CcidMessage(0x6F, 0, sequence++, {}, 0, 0x10));
    EXPECT_EQ(Header(refused), (std::vector<BYTE>{0x80, 0, 6, 0x40, 8, 0})) << "no answer left to hand out";
}

// A card that records how it was reset, to tell a warm reset from a cold one.
class ResetRecorder : public SimCard {
public:
    std::vector<BYTE> Reset(bool warm) override {
        resets.push_back(warm);
        return kAtr;
    }
    void Deactivate() override { ++deactivations; }
    void Exchange(const std::vector<BYTE>&, std::vector<BYTE>&) override {}
    // One entry per reset, in order; true stands for a warm one.
    std::vector<bool> resets;
    int deactivations = 0;
};

// A card that answers 90 00 and notes, for each exchange, what the answer buffer held and how much
// room it had when it came, and where the answer's bytes lie.
class StorageWatcher : public SimCard {
public:
    std::vector<BYTE> Reset(bool) override { return kAtr; }
    void Deactivate() override {}
    // Emptiness and room are noted before the bytes go in, because push_back may enlarge the
    // buffer. The address is taken afterwards, when the bytes lie where the reader will find them.
    void Exchange(const std::vector<BYTE>&, std::vector<BYTE>& answer) override {
        arrivedEmpty.push_back(answer.empty());
        arrivedRoom.push_back(answer.capacity());
        answer.push_back(0x90);
        answer.push_back(0x00);
        storage.push_back(answer.data());
    }
    std::vector<bool> arrivedEmpty;
    std::vector<size_t> arrivedRoom;
    // Addresses inside a buffer that the reader owns; the test compares them and does not read
    // through them.
    std::vector<const BYTE*> storage;
};

// The reader hands the card the same answer buffer for every XfrBlock, emptied but not given back
// to the heap, and the answers still travel whole.
TEST_F(ReaderCommands, XfrBlocksReuseTheSlotsAnswerStorage) {
    Start();
    auto watcher = std::make_shared<StorageWatcher>();
    // Takes the place of Start's card in slot 0 and has to be powered on itself.
    reader->InsertCard(0, watcher);
    ASSERT_EQ(Exchange(CcidMessage(0x62, 0, 0)).at(7), 0x00);
    const int kExchanges = 3;
    for (int i = 0; i < kExchanges; ++i) {
        const std::vector<BYTE> answer = Exchange(CcidMessage(0x6F, 0, static_cast<BYTE>(1 + i), {0x00, 0xB0, 0x00}));
        EXPECT_EQ(AnswerPayload(answer), (std::vector<BYTE>{0x90, 0x00})) << i;
    }
    EXPECT_EQ(watcher->arrivedEmpty, std::vector<bool>(kExchanges, true));
    ASSERT_EQ(watcher->storage.size(), static_cast<size_t>(kExchanges));
    // Starts at 1 because the first exchange may have to allocate. From then on, room for two
    // bytes means that push_back stays in place.
    for (int i = 1; i < kExchanges; ++i) {
        EXPECT_GE(watcher->arrivedRoom[i], 2u) << i;
        EXPECT_EQ(watcher->storage[i], watcher->storage[0]) << i;
    }
}

TEST_F(ReaderCommands, PowerOnOfAPoweredCardIsAWarmReset) {
    Start();
    auto recorder = std::make_shared<ResetRecorder>();
    reader->InsertCard(0, recorder);
    Exchange(CcidMessage(0x62, 0, 0));
    Exchange(CcidMessage(0x62, 0, 1));
    Exchange(CcidMessage(0x63, 0, 2));
    Exchange(CcidMessage(0x62, 0, 3));
    // The first power on finds the card off (cold), the second finds it on (warm), and the one
    // after the power off is cold again.
    EXPECT_EQ(recorder->resets, (std::vector<bool>{false, true, false}));
    // This counts the power off alone: a warm reset does not deactivate the card first.
    EXPECT_EQ(recorder->deactivations, 1);
    EXPECT_TRUE(reader->CardPowered(0));
    reader->RemoveCard(0);
    EXPECT_EQ(recorder->deactivations, 2) << "removal releases the contacts";
    EXPECT_FALSE(reader->CardPowered(0));
}

}  // namespace
