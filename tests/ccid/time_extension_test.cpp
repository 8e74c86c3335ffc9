// Answers with bmCommandStatus 2 (time extension) are interim answers to the same command: the
// final answer is read after them, and the next command gets its own answer, not a late one.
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
    EXPECT_EQ(slot->sequence, sequence);
}

}  // namespace
