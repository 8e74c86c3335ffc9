// The commands as the reader receives them and what their answers hand back: slot status, set
// parameters for T=0 and T=1, and the escape round trip.
#include "message.h"
#include "transport_fixture.h"

namespace {

using Commands = TransportTest;

// Follows one slot from card present but unpowered, through powered, to removed. The start value
// 0xEE matches none of the expected states, so the first check passes only if the call wrote its
// result.
TEST_F(Commands, SlotStatusHandsBackTheIccStatus) {
    UCHAR iccStatus = 0xEE;
    ASSERT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(iccStatus, CCID_ICC_INACTIVE);
    PowerUp();
    ASSERT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(iccStatus, CCID_ICC_ACTIVE);
    rig->reader.RemoveCard(0);
    ASSERT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(iccStatus, CCID_ICC_ABSENT);
    EXPECT_EQ(CommandsSent(rig->reader).back(),
              (std::vector<BYTE>{PC_TO_RDR_GET_SLOT_STATUS, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    // Three status queries and the power-up took numbers 0 to 3. The last query therefore carries
    // 3 in byte 6, and 4 is next.
    EXPECT_EQ(slot->sequence, 4);
}

TEST_F(Commands, PowerOffIsABareHeader) {
    // A start value other than zero shows that the command carries the current number and that the
    // slot advances afterwards.
    slot->sequence = 0x42;
    ASSERT_EQ(CcidPowerOff(slot), STATUS_SUCCESS);
    EXPECT_EQ(CommandsSent(rig->reader)[0], (std::vector<BYTE>{PC_TO_RDR_ICC_POWER_OFF, 0, 0, 0, 0, 0, 0x42, 0, 0, 0}));
    EXPECT_EQ(slot->sequence, 0x43);
}

// `expected` is the whole message: a 10-byte header, whose byte 1 gives the data length, then 5
// data bytes for T=0 or 7 for T=1.
struct ParametersCase {
    DWORD protocol;
    std::vector<BYTE> expected;
};

TEST_F(Commands, SetParametersCarriesTheCardParametersOfTheActiveProtocol) {
    const ParametersCase cases[] = {
        {SCARD_PROTOCOL_T0, {0x61, 5, 0, 0, 0, 0, 1, 0, 0, 0, 0x94, 0x02, 0x03, 0x0A, 0x00}},
        {SCARD_PROTOCOL_T1, {0x61, 7, 0, 0, 0, 0, 2, 1, 0, 0, 0x94, 0x13, 0x03, 0x45, 0x00, 0xFE, 0x00}},
    };
    PowerUp();
    ReaderContext* context = rig->Context(0);
    // The parameters are read from the context while the sequence is checked on the slot, so both
    // must belong together.
    ASSERT_EQ(context->slot, slot);
    CardCapabilities& caps = context->cardCaps;
    // Both protocols pack ptsFl 9 and ptsDl 4 into 0x94. Inverse convention adds 0x02 to the next
    // byte, which for T=1 is 0x10 + 0x02 + edc 1 = 0x13. The values bwi 4 and cwi 5 share 0x45.
    caps.ptsFl = 9;
    caps.ptsDl = 4;
    caps.inverseConvention = 1;
    caps.extraGuardTime = 3;
    caps.waitingInteger = 10;
    caps.edc = 1;
    caps.bwi = 4;
    caps.cwi = 5;
    caps.ifsc = 0xFE;
    for (const ParametersCase& c : cases) {
        SCOPED_TRACE(c.protocol);
        caps.activeProtocol = c.protocol;
        ASSERT_EQ(CcidSetParameters(context), STATUS_SUCCESS);
        std::vector<std::vector<BYTE>> sent = CommandsSent(rig->reader);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.expected);
        // Clears the record so that the next pass finds only its own command.
        ForgetRecords();
    }
    EXPECT_EQ(slot->sequence, 3);
}

TEST_F(Commands, EscapeGoesToTheReaderAndItsAnswerComesBack) {
    // The answer is the command reversed plus one byte, so an echo of the command cannot pass for
    // it.
    rig->reader.SetEscapeHandler([](const std::vector<BYTE>& command) {
        std::vector<BYTE> answer(command.rbegin(), command.rend());
        answer.push_back(0xA5);
        return answer;
    });
    const BYTE command[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(CcidSendEscape(slot, command, sizeof(command)), STATUS_SUCCESS);
    EXPECT_EQ(CommandsSent(rig->reader)[0],
              (std::vector<BYTE>{PC_TO_RDR_ESCAPE, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
    BYTE answer[64];
    // Goes in as the room, 64, and comes back as the answer's length, 6.
    DWORD length = sizeof(answer);
    ASSERT_EQ(CcidReceiveEscape(slot, answer, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(answer, answer + length), (std::vector<BYTE>{5, 4, 3, 2, 1, 0xA5}));
    EXPECT_EQ(slot->sequence, 1);
}

TEST_F(Commands, EscapeAnswerLargerThanTheRoomIsTooSmall) {
    rig->reader.SetEscapeHandler([](const std::vector<BYTE>&) { return CountingBytes(40, 0); });
    const BYTE command[] = {0x10};
    ASSERT_EQ(CcidSendEscape(slot, command, sizeof(command)), STATUS_SUCCESS);
    // One byte less than the 40-byte answer; on refusal `length` keeps the room given, 39.
    BYTE answer[39];
    DWORD length = sizeof(answer);
    EXPECT_EQ(CcidReceiveEscape(slot, answer, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sizeof(answer));
    EXPECT_EQ(slot->sequence, 1);
}

}  // namespace
