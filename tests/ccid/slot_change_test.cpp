// RDR_to_PC_NotifySlotChange decoding: what is a notification, and which slots it reports a card in
// and changed.
#include <gtest/gtest.h>

#include <vector>

#include <ntstatus.h>

#include "slot_change.h"

namespace {

using Bytes = std::vector<BYTE>;

// One message and its decoding. The two masks are compared only when `status` is success, so
// refused rows carry zeros there.
struct DecodeCase {
    const char* name;
    Bytes message;
    NTSTATUS status;
    DWORD cardPresent;  // bit n: slot n
    DWORD changed;
};

class SlotChangeDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SlotChangeDecode, GivesTheSlotBitsOrRefusesTheMessage) {
    const DecodeCase& c = GetParam();
    // Values that no row expects, so a write to the record by a refused message shows up.
    CcidSlotChange change = {0xDEAD, 0xBEEF};
    EXPECT_EQ(CcidDecodeSlotChange(c.message.data(), static_cast<DWORD>(c.message.size()), &change), c.status);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(change.cardPresent, c.cardPresent);
        EXPECT_EQ(change.changed, c.changed);
    } else {
        // A refused message leaves the record as it was.
        EXPECT_EQ(change.cardPresent, 0xDEADu);
        EXPECT_EQ(change.changed, 0xBEEFu);
    }
}

// After the type byte 0x50 each slot has two bits, the lower for a card present and the upper for
// a change, four slots to a byte. 0x0C is binary 1100, both bits of slot 1, hence 0x2 in both
// masks. In {0x50, 0x00, 0x03} the second state byte starts at slot 4, hence 0x10. A message needs
// the right type and at least one state byte, so the type alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotChangeDecode,
    ::testing::Values(DecodeCase{"CardInSlot0", {0x50, 0x01}, STATUS_SUCCESS, 0x1, 0x0},
                      DecodeCase{"InsertedIntoSlot0", {0x50, 0x03}, STATUS_SUCCESS, 0x1, 0x1},
                      DecodeCase{"RemovedFromSlot0", {0x50, 0x02}, STATUS_SUCCESS, 0x0, 0x1},
                      DecodeCase{"AllEmpty", {0x50, 0x00}, STATUS_SUCCESS, 0x0, 0x0},
                      DecodeCase{"CardInSlot1Only", {0x50, 0x04}, STATUS_SUCCESS, 0x2, 0x0},
                      DecodeCase{"InsertedIntoSlot1", {0x50, 0x0C}, STATUS_SUCCESS, 0x2, 0x2},
                      DecodeCase{"FourSlotsFull", {0x50, 0x55}, STATUS_SUCCESS, 0xF, 0x0},
                      DecodeCase{"SlotFourInSecondByte", {0x50, 0x00, 0x03}, STATUS_SUCCESS, 0x10, 0x10},
                      DecodeCase{"TypeOnly", {0x50}, STATUS_DEVICE_PROTOCOL_ERROR, 0, 0},
                      DecodeCase{"Nothing", {}, STATUS_DEVICE_PROTOCOL_ERROR, 0, 0},
                      DecodeCase{"SlotStatusMessage", {0x81, 0x01}, STATUS_DEVICE_PROTOCOL_ERROR, 0, 0},
                      DecodeCase{"HardwareError", {0x51, 0x00, 0x00, 0x01}, STATUS_DEVICE_PROTOCOL_ERROR, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// bmSlotICCState bytes beyond the 32 slots a mask can hold are not decoded.
TEST(SlotChangeDecode, LongMessageStopsAtThirtyTwoSlots) {
    // Nine state bytes describe 36 slots. 0x55 is 01 four times, so each slot has a card and no
    // change; the first eight bytes fill the mask, and the ninth must neither fail the call nor
    // disturb the result.
    Bytes message(1 + 9, 0x55);
    message[0] = 0x50;
    CcidSlotChange change = {};
    ASSERT_EQ(CcidDecodeSlotChange(message.data(), static_cast<DWORD>(message.size()), &change), STATUS_SUCCESS);
    EXPECT_EQ(change.cardPresent, 0xFFFFFFFFu);
    EXPECT_EQ(change.changed, 0u);
}

}  // namespace
