// Answers with bmCommandStatus 2 (time extension) are interim answers to the same command: the
// final answer is read after them, and the next command gets its own answer, not a late one. Whole
// messages left in the pipe by an earlier command, or meant for another slot, are read past, up to
// a bound.
#include <utility>

#include "message.h"
#include "transport_fixture.h"

namespace {

class TimeExtension : public TransportTest {
protected:
    void ExtendNextAnswer(unsigned count) {
        SimAnswerFault fault;
        fault.timeExtensions = count;
        rig->reader.FaultNextAnswer(fault);
    }
    NTSTATUS Exchange(const std::vector<BYTE>& command, std::vector<BYTE>* answer) {
        NTSTATUS status = CcidSendXfrBlock(slot, command.data(), static_cast<DWORD>(command.size()), 0);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        answer->assign(64, 0);
        DWORD length = static_cast<DWORD>(answer->size());
        status = CcidReceiveDataBlock(slot, answer->data(), &length, nullptr);
        answer->resize(status == STATUS_SUCCESS ? length : 0);
        return status;
    }
};

TEST_F(TimeExtension, FinalAnswerFollowsSeveralExtensionsAndTheNextCommandGetsItsOwn) {
    PowerUp();
    card->QueueAnswer({0x61, 0x10});
    card->QueueAnswer({0x90, 0x00});
    ExtendNextAnswer(3);
    std::vector<BYTE> answer;
    ASSERT_EQ(Exchange({0x00, 0xA4, 0x04, 0x00}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (std::vector<BYTE>{0x61, 0x10}));
    EXPECT_EQ(slot->sequence, 2);  // one step for the power-on, one for the final answer
    EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkIn), (std::vector<DWORD>{10, 10, 10, 12}));

    ASSERT_EQ(Exchange({0x00, 0xC0, 0x00, 0x00, 0x10}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (std::vector<BYTE>{0x90, 0x00}));
    EXPECT_EQ(slot->sequence, 3);
    std::vector<std::vector<BYTE>> sent = CommandsSent(rig->reader);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][CCID_OFFSET_SEQUENCE], 2);
}

TEST_F(TimeExtension, PowerOnWaitsForItsFinalAnswerToo) {
    ExtendNextAnswer(2);
    BYTE atr[64];
    DWORD length = sizeof(atr);
    ASSERT_EQ(CcidPowerOn(slot, TRUE, atr, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(atr, atr + length), kTestAtr);
    EXPECT_EQ(slot->sequence, 1);
    UCHAR iccStatus = 0xEE;
    EXPECT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(iccStatus, CCID_ICC_ACTIVE);
}

TEST_F(TimeExtension, AReaderThatNeverFinishesIsGivenUpOn) {
    PowerUp();
    card->QueueAnswer({0x90, 0x00});
    ExtendNextAnswer(CCID_MAX_TIME_EXTENSIONS);
    std::vector<BYTE> answer;
    EXPECT_EQ(Exchange({0x00, 0x01, 0x00, 0x00}, &answer), STATUS_SUCCESS);

    card->QueueAnswer({0x90, 0x00});
    ExtendNextAnswer(CCID_MAX_TIME_EXTENSIONS + 1);
    UCHAR sequence = slot->sequence;
    EXPECT_EQ(Exchange({0x00, 0x02, 0x00, 0x00}, &answer), STATUS_IO_TIMEOUT);
    EXPECT_EQ(slot->sequence, static_cast<UCHAR>(sequence + 1));

    // The given-up command's final answer is still in the pipe: the next command reads past it.
    card->QueueAnswer({0x6A, 0x82});
    EXPECT_EQ(Exchange({0x00, 0x03, 0x00, 0x00}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (std::vector<BYTE>{0x6A, 0x82}));
    EXPECT_EQ(CommandsSent(rig->reader).back()[CCID_OFFSET_SEQUENCE], static_cast<UCHAR>(sequence + 1));
    ExpectIdle();
}

// Whole RDR_to_PC_DataBlock messages waiting in the pipe before a command's own answer, each given
// as (bSlot, offset of its bSeq from the command's bSeq).
struct LeftoverCase {
    const char* name;
    std::vector<std::pair<BYTE, int>> leftovers;
    NTSTATUS status;
};

std::vector<std::pair<BYTE, int>> Repeated(std::pair<BYTE, int> leftover, DWORD count) {
    return std::vector<std::pair<BYTE, int>>(count, leftover);
}

using LeftoverAnswers = TimeExtension;

TEST_F(LeftoverAnswers, AreReadPastUpToTheBoundAndNeverTakenForTheAnswer) {
    const LeftoverCase cases[] = {
        {"late answer of the previous command", {{0, -1}}, STATUS_SUCCESS},
        {"late answers of several earlier commands", {{0, -3}, {0, -2}, {0, -1}}, STATUS_SUCCESS},
        {"late answers up to the bound", Repeated({0, -1}, CCID_MAX_STALE_ANSWERS), STATUS_SUCCESS},
        {"answer with the next bSeq", {{0, 1}}, STATUS_SUCCESS},
        {"answer for another slot with this bSeq", {{1, 0}}, STATUS_SUCCESS},
        {"one late answer beyond the bound", Repeated({0, -1}, CCID_MAX_STALE_ANSWERS + 1), STATUS_UNSUCCESSFUL},
        {"answers for another slot beyond the bound", Repeated({1, 0}, CCID_MAX_STALE_ANSWERS + 1),
         STATUS_UNSUCCESSFUL},
    };
    PowerUp();
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR sequence = slot->sequence;
        for (const std::pair<BYTE, int>& leftover : c.leftovers) {
            rig->reader.QueueRawAnswer(CcidMessage(RDR_TO_PC_DATA_BLOCK, leftover.first,
                                                   static_cast<BYTE>(sequence + leftover.second), {0x6F, 0x00}));
        }
        card->QueueAnswer({0x90, 0x00});
        std::vector<BYTE> answer;
        EXPECT_EQ(Exchange({0x00, 0xB0, 0x00, 0x00, 0x00}, &answer), c.status);
        EXPECT_EQ(CommandsSent(rig->reader).back()[CCID_OFFSET_SEQUENCE], sequence);
        EXPECT_EQ(slot->sequence, static_cast<UCHAR>(sequence + 1));
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(answer, (std::vector<BYTE>{0x90, 0x00}));
        } else {
            EXPECT_TRUE(answer.empty());
            // The given-up command's own answer is left over too; the next command reads past it.
            card->QueueAnswer({0x61, 0x02});
            ASSERT_EQ(Exchange({0x00, 0xC0, 0x00, 0x00, 0x02}, &answer), STATUS_SUCCESS);
            EXPECT_EQ(answer, (std::vector<BYTE>{0x61, 0x02}));
        }
        ExpectIdle();
        ForgetRecords();
    }
}

}  // namespace
