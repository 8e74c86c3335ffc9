// Two slots of one reader share its bulk pipes. Driven from two threads at once, each slot must
// always get its own answers: a command and all its answers go over the pipes as one unit.
#include <algorithm>
#include <atomic>
#include <thread>

#include "message.h"
#include "transport_fixture.h"

namespace {

std::vector<BYTE> Tagged(BYTE tag, const std::vector<BYTE>& bytes) {
    std::vector<BYTE> tagged(bytes.size() + 1);
    tagged[0] = tag;
    std::copy(bytes.begin(), bytes.end(), tagged.begin() + 1);
    return tagged;
}

// Answers every command with its own tag followed by the command, so an answer shows whose it is.
class TaggingCard : public SimCard {
public:
    explicit TaggingCard(BYTE tag) : tag_(tag) {}
    std::vector<BYTE> Reset(bool) override { return kTestAtr; }
    void Deactivate() override {}
    void Exchange(const std::vector<BYTE>& toCard, std::vector<BYTE>& answer) override {
        answer = Tagged(tag_, toCard);
    }

private:
    BYTE tag_;
};

const int kRounds = 300;

// One slot's share of the work: exchanges of varying length (one to three bulk pieces each way),
// with a slot status now and then; returns the number of answers that were not its own.
int RunSlot(CcidSlot* slot, BYTE tag, std::atomic<int>* failures) {
    int foreign = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<BYTE> command(1 + (round * 37) % 150);
        for (size_t i = 0; i < command.size(); ++i) {
            command[i] = static_cast<BYTE>(tag + round + i);
        }
        if (CcidSendXfrBlock(slot, command.data(), static_cast<DWORD>(command.size()), 0) != STATUS_SUCCESS) {
            ++*failures;
            continue;
        }
        std::vector<BYTE> answer(200);
        DWORD length = static_cast<DWORD>(answer.size());
        if (CcidReceiveDataBlock(slot, answer.data(), &length, nullptr) != STATUS_SUCCESS) {
            ++*failures;
            continue;
        }
        answer.resize(length);
        if (answer != Tagged(tag, command)) {
            ++foreign;
        }
        UCHAR iccStatus = 0;
        if (round % 5 == 0 && CcidGetSlotStatus(slot, &iccStatus) != STATUS_SUCCESS) {
            ++*failures;
        }
    }
    return foreign;
}

class TwoSlotExchange : public TransportTest {};

TEST_F(TwoSlotExchange, EachSlotAlwaysGetsItsOwnAnswers) {
    rig.reset();
    rig = std::make_unique<SimReaderSlots>(MultiSlotConfig(2),
                                           std::vector<std::shared_ptr<SimCard>>{std::make_shared<TaggingCard>(0xA0),
                                                                                 std::make_shared<TaggingCard>(0xB0)});
    CcidSlot* slots[2] = {rig->AddSlot(0), rig->AddSlot(1)};
    for (CcidSlot* s : slots) {
        BYTE atr[64];
        DWORD length = sizeof(atr);
        ASSERT_EQ(CcidPowerOn(s, TRUE, atr, &length), STATUS_SUCCESS);
    }

    std::atomic<int> failures{0};
    int foreign[2] = {0, 0};
    std::thread first([&] { foreign[0] = RunSlot(slots[0], 0xA0, &failures); });
    std::thread second([&] { foreign[1] = RunSlot(slots[1], 0xB0, &failures); });
    first.join();
    second.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(foreign[0], 0);
    EXPECT_EQ(foreign[1], 0);
    // Every answer passed its check, and only its own slot's counter moved.
    const UCHAR expected = static_cast<UCHAR>(1 + kRounds + (kRounds + 4) / 5);
    EXPECT_EQ(slots[0]->sequence, expected);
    EXPECT_EQ(slots[1]->sequence, expected);
}

}  // namespace
