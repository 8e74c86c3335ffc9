// CCID message framing on the bulk pipes: 64-byte pieces in both directions, the header fields of
// each command, the drop rule for answers larger than the room, and the cold power-on sequence.
#include <algorithm>

#include "message.h"
#include "transport_fixture.h"

namespace {

using Framing = TransportTest;

// Checks the CCID message layer down to single bytes: how messages are cut into pieces and joined
// again, what happens when one does not fit, and which commands a power-on sends. A test queues
// either a card reply, which the reader wraps in a message, or a complete raw message; it then
// calls the transport and compares the reader's records and the slot's counter. A raw answer meant
// for CcidReceiveDataBlock must carry the slot's awaited sequence, whereas CcidReadMessage takes
// whatever comes next. Loops that compare records clear them after each case, or earlier transfers
// would be counted again.
DWORD Le32(const std::vector<BYTE>& message, size_t offset) {
    // The top byte is widened before its shift because a BYTE promotes to int, where 0x80 shifted
    // by 24 does not fit.
    return message[offset] | (message[offset + 1] << 8) | (message[offset + 2] << 16) |
           (static_cast<DWORD>(message[offset + 3]) << 24);
}

// The payload excludes the ten header bytes, while the pieces include them: 118 gives 128 bytes,
// or two pieces of 64.
struct OutCase {
    DWORD payload;
    std::vector<DWORD> pieces;
};

TEST_F(Framing, XfrBlockGoesOutInPiecesOfAtMost64Bytes) {
    const OutCase cases[] = {
        {0, {10}},            // a bare header
        {54, {64}},           // exactly one piece: nothing marks the end
        {118, {64, 64}},      // exactly two pieces
        {140, {64, 64, 22}},  // 150 bytes
    };
    // Done once, so the counter runs on from case to case and each pass compares with the value it
    // read itself.
    PowerUp();
    for (const OutCase& c : cases) {
        SCOPED_TRACE(c.payload);
        std::vector<BYTE> data = CountingBytes(c.payload, 0x20);
        card->QueueAnswer({0x90, 0x00});
        UCHAR sequence = slot->sequence;
        // The level parameter has two different bytes, so a swapped order would show in the checks
        // of bytes 8 and 9.
        ASSERT_EQ(CcidSendXfrBlock(slot, c.payload ? data.data() : nullptr, c.payload, 0x1234), STATUS_SUCCESS);
        EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkOut), c.pieces);

        std::vector<std::vector<BYTE>> sent = CommandsSent(rig->reader);
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<BYTE>& message = sent[0];
        ASSERT_EQ(message.size(), CCID_HEADER_SIZE + c.payload);
        EXPECT_EQ(message[0], PC_TO_RDR_XFR_BLOCK);
        EXPECT_EQ(Le32(message, 1), c.payload);
        EXPECT_EQ(message[5], 0);         // bSlot
        EXPECT_EQ(message[6], sequence);  // bSeq
        EXPECT_EQ(message[7], 0);         // bBWI
        EXPECT_EQ(message[8], 0x34);      // wLevelParameter, low byte first
        EXPECT_EQ(message[9], 0x12);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), message.begin() + CCID_HEADER_SIZE));

        // The reply is fetched even though the test is about sending; left unread, it would be
        // waiting for the next case's exchange.
        BYTE answer[16];
        DWORD length = sizeof(answer);
        ASSERT_EQ(CcidReceiveDataBlock(slot, answer, &length, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(slot->sequence, static_cast<UCHAR>(sequence + 1));
        ExpectIdle();
        ForgetRecords();
    }
}

struct InCase {
    DWORD payload;
    BYTE chainParameter;
    std::vector<DWORD> pieces;
};

// The end of an answer is found from the length in its header, not from a short piece. With 54
// bytes the message is exactly 64 long, and a further read would show up as an extra transfer.
// With 278 it is 288 long: four pieces of 64 and one of 32.
TEST_F(Framing, AnswerIsGatheredFromPiecesUntilItsLengthHasArrived) {
    const InCase cases[] = {
        {0, 0x10, {10}},
        {54, 0x00, {64}},  // exactly one piece
        {55, 0x01, {64, 1}},
        {118, 0x03, {64, 64}},  // exactly two pieces
        {278, 0x02, {64, 64, 64, 64, 32}},
    };
    for (const InCase& c : cases) {
        SCOPED_TRACE(c.payload);
        std::vector<BYTE> reply = CountingBytes(c.payload, 0x41);
        UCHAR sequence = slot->sequence;
        // No command is sent here. The answer is accepted because it carries the sequence the slot
        // is already waiting for.
        rig->reader.QueueRawAnswer(
            CcidMessage(RDR_TO_PC_DATA_BLOCK, 0, slot->awaitedSequence, reply, 0, 0, c.chainParameter));
        // Larger than the longest payload of 278, so the byte just behind the payload can be read
        // in every case to prove that nothing was written past it.
        std::vector<BYTE> data(300, 0xEE);
        DWORD length = static_cast<DWORD>(data.size());
        UCHAR chain = 0xEE;
        ASSERT_EQ(CcidReceiveDataBlock(slot, data.data(), &length, &chain), STATUS_SUCCESS);
        EXPECT_EQ(length, c.payload);
        EXPECT_EQ(chain, c.chainParameter);
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), data.begin()));
        EXPECT_EQ(data[c.payload], 0xEE);
        EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkIn), c.pieces);
        EXPECT_EQ(slot->sequence, sequence);  // only a command moves the sequence on
        ForgetRecords();
    }
}

// The type and sequence are right and only the slot byte differs. The message is read past, and as
// no other follows, the wait runs out with the caller's length and data unchanged.
TEST_F(Framing, AnswerWithAnotherSlotByteIsNotTaken) {
    rig->reader.QueueRawAnswer(CcidMessage(RDR_TO_PC_DATA_BLOCK, 7, slot->awaitedSequence, {0x90, 0x00}));
    BYTE data[2] = {0xEE, 0xEE};
    DWORD length = sizeof(data);
    EXPECT_EQ(CcidReceiveDataBlock(slot, data, &length, nullptr), STATUS_IO_TIMEOUT);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(data[0], 0xEE);
    ExpectIdle();
}

// The pieces of a message that does not fit are dropped from the first one that does not fit; the
// message is still read to its end, so the next read starts at the next header.
struct DropCase {
    // The length the call is told, not the true size of the buffer behind it.
    DWORD room;
    DWORD copied;
};

// The large message is 100 bytes, arriving as 64 and 36. With room for 70 the first piece is kept
// and the second dropped, as only 6 bytes are left. With room for 50 the first piece already fails
// to fit, so nothing is copied. Rooms of 5 and 0 cannot even hold the header, yet the full length
// is still reported.
TEST_F(Framing, MessageLargerThanTheRoomIsReadToItsEndAndTheNextOneStartsClean) {
    const DropCase cases[] = {{70, 64}, {50, 0}, {5, 0}, {0, 0}};
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.room);
        std::vector<BYTE> large = CcidMessage(RDR_TO_PC_DATA_BLOCK, 0, 0, CountingBytes(90, 1));
        std::vector<BYTE> next = CcidMessage(RDR_TO_PC_SLOT_STATUS, 0, 9, {}, 0x01);
        rig->reader.QueueRawAnswer(large);
        // Queued before the first read, so bytes left over from the large message would be taken
        // for this one's header.
        rig->reader.QueueRawAnswer(next);

        // Larger than every room in the table, so a write beyond the stated room lands in filler,
        // where the check below finds it.
        std::vector<BYTE> buffer(128, 0xEE);
        DWORD length = c.room;
        EXPECT_EQ(CcidReadMessage(slot, buffer.data(), &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, large.size());
        EXPECT_TRUE(std::equal(large.begin(), large.begin() + c.copied, buffer.begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + c.copied, buffer.end(), [](BYTE b) { return b == 0xEE; }));

        // The failed read left 100 here, the size of the dropped message, so the room has to be
        // stated again.
        length = static_cast<DWORD>(buffer.size());
        ASSERT_EQ(CcidReadMessage(slot, buffer.data(), &length), STATUS_SUCCESS);
        ASSERT_EQ(length, next.size());
        EXPECT_TRUE(std::equal(next.begin(), next.end(), buffer.begin()));
        ExpectIdle();
    }
}

// Unlike CcidReadMessage, which reports the size needed, this call leaves the caller's length at
// 20 when the 30-byte reply does not fit. The chain parameter and the data stay untouched as well.
TEST_F(Framing, DataBlockLargerThanTheRoomLeavesTheCallersBuffersAlone) {
    PowerUp();
    card->QueueAnswer(CountingBytes(30, 0x60));
    card->QueueAnswer({0x90, 0x00});
    // The payload is just four handy bytes; the scripted replies come in the order they were
    // queued.
    ASSERT_EQ(CcidSendXfrBlock(slot, kTestAtr.data(), 4, 0), STATUS_SUCCESS);
    UCHAR sequence = slot->sequence;
    std::vector<BYTE> data(40, 0xEE);
    DWORD length = 20;
    UCHAR chain = 0xEE;
    EXPECT_EQ(CcidReceiveDataBlock(slot, data.data(), &length, &chain), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(chain, 0xEE);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](BYTE b) { return b == 0xEE; }));
    EXPECT_EQ(slot->sequence, sequence);
    ExpectIdle();

    // The next command carries the next bSeq and gets its own answer.
    ASSERT_EQ(CcidSendXfrBlock(slot, kTestAtr.data(), 4, 0), STATUS_SUCCESS);
    length = static_cast<DWORD>(data.size());
    ASSERT_EQ(CcidReceiveDataBlock(slot, data.data(), &length, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + length), (std::vector<BYTE>{0x90, 0x00}));
    // The counter was read after the first send, so that command carried one less. The cast keeps
    // this true when the counter has just wrapped to 0.
    EXPECT_EQ(CommandsSent(rig->reader)[0][6], static_cast<UCHAR>(sequence - 1));
    EXPECT_EQ(CommandsSent(rig->reader)[1][6], sequence);
}

class PowerOn : public TransportTest {
protected:
    // Replaces the fixture's card and the one in slot 0 together, so both names mean the same
    // card. The records are cleared last, so that a test sees only its own commands.
    void UseCardWithAtr(std::vector<BYTE> atr) {
        card = std::make_shared<SimScriptedCard>(atr);
        rig->reader.RemoveCard(0);
        rig->reader.InsertCard(0, card);
        ForgetRecords();
    }
    // The first byte of each command is its message type, listed in the order sent.
    std::vector<BYTE> SentTypes() {
        std::vector<BYTE> types;
        for (const std::vector<BYTE>& command : CommandsSent(rig->reader)) {
            types.push_back(command[0]);
        }
        return types;
    }
};

// The largest ATR that fits the 64-byte buffer: with its header it is 74 bytes, read as 64 and 10.
// The counter ends at 1 because no power-up came before.
TEST_F(PowerOn, AtrOf64BytesArrivesInTwoPieces) {
    std::vector<BYTE> atr = CountingBytes(64, 0x3B);
    UseCardWithAtr(atr);
    BYTE received[64];
    DWORD length = sizeof(received);
    ASSERT_EQ(CcidPowerOn(slot, TRUE, received, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(received, received + length), atr);
    EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkIn), (std::vector<DWORD>{64, 10}));
    EXPECT_EQ(slot->sequence, 1);
}

// One byte more than the buffer holds. The call fails, but the card did power up, as the status
// query then reports it active. That query also shows that no rest of the long answer is left in
// the pipe.
TEST_F(PowerOn, AtrOf65BytesIsTooLongAndTheNextCommandStartsClean) {
    UseCardWithAtr(CountingBytes(65, 0x3B));
    BYTE received[64];
    DWORD length = sizeof(received);
    EXPECT_EQ(CcidPowerOn(slot, TRUE, received, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(slot->sequence, 1);
    UCHAR iccStatus = 0xFF;
    EXPECT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(iccStatus, CCID_ICC_ACTIVE);
    EXPECT_EQ(slot->sequence, 2);
}

TEST_F(PowerOn, ColdPowerOnPowersOffPausesAndPowersOn) {
    BYTE atr[64];
    DWORD length = sizeof(atr);
    ASSERT_EQ(CcidPowerOn(slot, FALSE, atr, &length), STATUS_SUCCESS);
    EXPECT_EQ(SentTypes(), (std::vector<BYTE>{PC_TO_RDR_ICC_POWER_OFF, PC_TO_RDR_ICC_POWER_ON}));
    // One bulk-in wait for each answer, the pause between them.
    EXPECT_EQ(Durations(), (std::vector<DWORD>{10000, 100, 10000}));
    EXPECT_EQ(std::vector<BYTE>(atr, atr + length), kTestAtr);
    EXPECT_EQ(slot->sequence, 2);
}

TEST_F(PowerOn, ColdPowerOnGoesOnWhenThePowerOffFails) {
    // The fault hits the next answer, which is the one to the power-off; the power-on that follows
    // is answered normally.
    rig->reader.FaultNextAnswer(FailedAnswer(0x40, 0x05));
    BYTE atr[64];
    DWORD length = sizeof(atr);
    ASSERT_EQ(CcidPowerOn(slot, FALSE, atr, &length), STATUS_SUCCESS);
    EXPECT_EQ(SentTypes(), (std::vector<BYTE>{PC_TO_RDR_ICC_POWER_OFF, PC_TO_RDR_ICC_POWER_ON}));
    EXPECT_EQ(Durations(), (std::vector<DWORD>{10000, 100, 10000}));
    EXPECT_EQ(slot->sequence, 2);  // every command sent moves it on, answered or not
    EXPECT_EQ(CommandsSent(rig->reader)[1][6], 1);
}

TEST_F(PowerOn, WarmPowerOnSendsOnlyThePowerOn) {
    BYTE atr[64];
    DWORD length = sizeof(atr);
    ASSERT_EQ(CcidPowerOn(slot, TRUE, atr, &length), STATUS_SUCCESS);
    EXPECT_EQ(SentTypes(), (std::vector<BYTE>{PC_TO_RDR_ICC_POWER_ON}));
    EXPECT_EQ(Durations(), (std::vector<DWORD>{10000}));
    std::vector<BYTE> command = CommandsSent(rig->reader)[0];
    // Nine zeros follow the type: no payload, slot 0, sequence 0 and no options. The sequence byte
    // is 0 only because this is the first command on a fresh slot.
    EXPECT_EQ(command, (std::vector<BYTE>{PC_TO_RDR_ICC_POWER_ON, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Framing, SequenceWrapsFrom255To0) {
    // Set by hand to reach the wrap with one command: it goes out as 255 and the 8-bit counter
    // then returns to 0.
    slot->sequence = 255;
    UCHAR iccStatus = 0;
    ASSERT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(CommandsSent(rig->reader)[0][6], 255);
    EXPECT_EQ(slot->sequence, 0);
}

}  // namespace
