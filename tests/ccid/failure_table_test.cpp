// Every failure of the transport, each against the simulated reader with the matching fault: the
// status it gives and where the sequence counter stands afterwards.
#include <functional>

#include "message.h"
#include "reader_operations.h"
#include "transport_fixture.h"

namespace {

// Drives the CCID transport into one failure per table row and checks the status it returns and
// how far the slot's sequence counter has moved. A row's function gets the simulated reader and
// the slot, arranges its failure through one of them or through the arguments, makes the calls and
// hands back the status. The parameterised test powers the card up first, because a fault hits the
// next transfer or answer and must not be used up by the power-on. Separate tests below cover the
// header length check, a message cut off in its second piece, and a bulk-in transfer that never
// completes.
struct FailureRig {
    SimCcidReader& reader;
    CcidSlot* slot;
};

struct FailureRow {
    const char* name;
    // Returns the status under test; checks that belong to a single failure are made inside the
    // function itself.
    std::function<NTSTATUS(FailureRig&)> run;
    NTSTATUS status;
    int sequenceStep;  // how far the counter moves: one for every command built and sent
};

// Carries most rows, as the exchange needs neither a payload nor a card reply. The 0xEE filler
// shows whether a failed call wrote to the output.
NTSTATUS SlotStatus(FailureRig& rig) {
    UCHAR iccStatus = 0xEE;
    NTSTATUS status = CcidGetSlotStatus(rig.slot, &iccStatus);
    if (status != STATUS_SUCCESS) {
        EXPECT_EQ(iccStatus, 0xEE) << "no ICC status without a passed check";
    }
    return status;
}

// Sends a five-byte command APDU and fetches its data block, for rows that need a data answer
// instead of a slot status. With no fault set and no card reply queued by the row, it serves as
// the mute card case.
NTSTATUS DataExchange(FailureRig& rig) {
    const BYTE command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    NTSTATUS status = CcidSendXfrBlock(rig.slot, command, sizeof(command), 0);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    BYTE data[32] = {};
    DWORD length = sizeof(data);
    status = CcidReceiveDataBlock(rig.slot, data, &length, nullptr);
    if (status != STATUS_SUCCESS) {
        // The length goes in as 32 and must still be 32 after a failure, so a caller can't mistake
        // it for a count of received bytes.
        EXPECT_EQ(length, sizeof(data)) << "a failed receive leaves the length alone";
    }
    return status;
}

// The fault has to be set before the call, since it applies to the next transfer on that pipe.
NTSTATUS AfterTransferFault(FailureRig& rig, SimPipe pipe, SimTransferFault fault) {
    rig.reader.FaultNextTransfer(pipe, fault);
    return SlotStatus(rig);
}

NTSTATUS AfterAnswerFault(FailureRig& rig, SimAnswerFault fault) {
    rig.reader.FaultNextAnswer(fault);
    return SlotStatus(rig);
}

// Fails without writing either output, so the transport has no byte count or USB error to go by.
BOOL StatusUnreadable(USB_TRANSFER, LPDWORD, LPDWORD) { return FALSE; }

// Swaps one entry in a copy of the function table, so issuing, waiting and closing still reach the
// simulated reader.
NTSTATUS WithUnreadableStatus(FailureRig& rig) {
    USB_FUNCS funcs = *rig.slot->usbFuncs;
    funcs.lpGetTransferStatus = StatusUnreadable;
    LPCUSB_FUNCS original = rig.slot->usbFuncs;
    rig.slot->usbFuncs = &funcs;
    NTSTATUS status = SlotStatus(rig);
    // The copy dies with this function. Without this line the slot would keep a pointer into a
    // dead stack frame, which the idle check or teardown could follow.
    rig.slot->usbFuncs = original;
    return status;
}

// Takes the bulk-in event away so that the wait has no valid handle. The command has gone out by
// then, which is why its row expects the counter to move by one.
NTSTATUS WithFailingWait(FailureRig& rig) {
    HANDLE event = rig.slot->bulkInEvent;
    rig.slot->bulkInEvent = nullptr;
    NTSTATUS status = SlotStatus(rig);
    rig.slot->bulkInEvent = event;
    return status;
}

// The two halves differ in the counter: a failed allocation on send leaves no command and no step,
// while one on receive comes after a command was sent and counted.
NTSTATUS WithFailedAllocation(FailureRig& rig, bool onReceive) {
    const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    if (!onReceive) {
        platform_test::FailNextAllocations(1);
        NTSTATUS status = CcidSendXfrBlock(rig.slot, command, sizeof(command), 0);
        EXPECT_TRUE(CommandsSent(rig.reader).empty());
        return status;
    }
    EXPECT_EQ(CcidSendXfrBlock(rig.slot, command, sizeof(command), 0), STATUS_SUCCESS);
    // Set only after the send has succeeded; any earlier and the send would take the failure meant
    // for the receive.
    platform_test::FailNextAllocations(1);
    DWORD length = 8;
    return CcidReceiveDataBlock(rig.slot, nullptr, &length, nullptr);
}

// The array has room for 64 bytes, so only the length passed in, one less than the ATR, makes the
// call fail. The warm flag keeps it to a single command; a cold start would send two and move the
// counter by two.
NTSTATUS AtrLargerThanCallersBuffer(FailureRig& rig) {
    BYTE atr[64];
    DWORD length = static_cast<DWORD>(kTestAtr.size()) - 1;
    return CcidPowerOn(rig.slot, TRUE, atr, &length);
}

// The raw protocol is neither T=0 nor T=1, so there is no parameter block to build. The request is
// turned down before a command exists, hence no step of the counter.
NTSTATUS SetParametersForNoProtocol(FailureRig& rig) {
    ReaderContext context = {};
    context.slot = rig.slot;
    context.cardCaps.activeProtocol = SCARD_PROTOCOL_RAW;
    NTSTATUS status = CcidSetParameters(&context);
    EXPECT_TRUE(CommandsSent(rig.reader).empty());
    return status;
}

// Sets the length field and the bytes behind it separately. They must agree when the failure
// wanted is lack of room, or the reader would fall short of the length it announced.
SimAnswerFault AnnouncingMore(DWORD announced, std::vector<BYTE> trailing) {
    SimAnswerFault fault;
    fault.announcedLength = announced;
    fault.trailingBytes = std::move(trailing);
    return fault;
}

SimAnswerFault OfType(BYTE type) {
    SimAnswerFault fault;
    fault.messageType = type;
    return fault;
}

// The shift is relative to the sequence the answer would have carried. Both -1 and 1 end in a
// timeout, because an answer is taken only on an exact match.
SimAnswerFault ShiftedSequence(int shift) {
    SimAnswerFault fault;
    fault.sequenceShift = shift;
    return fault;
}

SimAnswerFault OfSlot(BYTE slot) {
    SimAnswerFault fault;
    fault.slot = slot;
    return fault;
}

SimAnswerFault Dropped() {
    SimAnswerFault fault;
    fault.dropped = true;
    return fault;
}

using Kind = SimTransferFaultKind;

// The counter moves once a command is built, even if the bulk-out transfer is then refused. In the
// FailedAnswer rows the first value is the status byte: its top two bits give the command status,
// its low two the ICC status. So 0x41 is a failed command with ICC status 1 and 0x42 one with ICC
// status 2, and with error 0xFE these become a timeout and no media. With error 0xF6, 0x41 is a
// plain failure.
const FailureRow kRows[] = {
    {"CommandBufferNotAllocated", [](FailureRig& r) { return WithFailedAllocation(r, false); }, STATUS_NO_MEMORY, 0},
    {"AnswerBufferNotAllocated", [](FailureRig& r) { return WithFailedAllocation(r, true); }, STATUS_NO_MEMORY, 1},
    {"BulkOutNotIssued",
     [](FailureRig& r) { return AfterTransferFault(r, SimPipe::bulkOut, TransferFault(Kind::refused)); },
     STATUS_UNSUCCESSFUL, 1},
    {"BulkInNotIssued",
     [](FailureRig& r) { return AfterTransferFault(r, SimPipe::bulkIn, TransferFault(Kind::refused)); },
     STATUS_UNSUCCESSFUL, 1},
    {"TransferStatusUnreadable", WithUnreadableStatus, STATUS_UNSUCCESSFUL, 1},
    {"BulkOutUsbError",
     [](FailureRig& r) {
         return AfterTransferFault(r, SimPipe::bulkOut, TransferFault(Kind::usbError, USB_STALL_ERROR));
     },
     STATUS_UNSUCCESSFUL, 1},
    {"BulkInUsbError",
     [](FailureRig& r) { return AfterTransferFault(r, SimPipe::bulkIn, TransferFault(Kind::usbError, USB_CRC_ERROR)); },
     STATUS_UNSUCCESSFUL, 1},
    {"BulkOutMovedLess",
     [](FailureRig& r) { return AfterTransferFault(r, SimPipe::bulkOut, TransferFault(Kind::shortTransfer, 0, 6)); },
     STATUS_UNSUCCESSFUL, 1},
    {"BulkInNeverCompletes",
     [](FailureRig& r) { return AfterTransferFault(r, SimPipe::bulkIn, TransferFault(Kind::neverComplete)); },
     STATUS_IO_TIMEOUT, 1},
    {"NoAnswerAtAll", [](FailureRig& r) { return AfterAnswerFault(r, Dropped()); }, STATUS_IO_TIMEOUT, 1},
    {"WaitFails", WithFailingWait, STATUS_UNSUCCESSFUL, 1},
    {"AnswerLongerThanRoom",
     [](FailureRig& r) {
         // Four announced bytes and four delivered make a complete message of 14 bytes, so the
         // call fails on room and not by waiting for the rest.
         return AfterAnswerFault(r, AnnouncingMore(4, {1, 2, 3, 4}));
     },
     STATUS_BUFFER_TOO_SMALL, 1},
    {"AnswerOfAnotherType", [](FailureRig& r) { return AfterAnswerFault(r, OfType(RDR_TO_PC_DATA_BLOCK)); },
     STATUS_UNSUCCESSFUL, 1},
    {"DataBlockOfAnotherType",
     [](FailureRig& r) {
         r.reader.FaultNextAnswer(OfType(RDR_TO_PC_ESCAPE));
         return DataExchange(r);
     },
     STATUS_UNSUCCESSFUL, 1},
    // Read past as a late answer of another command; the command's own answer never comes.
    {"AnswerWithEarlierSequence", [](FailureRig& r) { return AfterAnswerFault(r, ShiftedSequence(-1)); },
     STATUS_IO_TIMEOUT, 1},
    {"AnswerWithLaterSequence", [](FailureRig& r) { return AfterAnswerFault(r, ShiftedSequence(1)); },
     STATUS_IO_TIMEOUT, 1},
    {"AnswerForAnotherSlot", [](FailureRig& r) { return AfterAnswerFault(r, OfSlot(1)); }, STATUS_IO_TIMEOUT, 1},
    {"MuteCardInactive", [](FailureRig& r) { return AfterAnswerFault(r, FailedAnswer(0x41, 0xFE)); }, STATUS_IO_TIMEOUT,
     1},
    {"MuteNoCard", [](FailureRig& r) { return AfterAnswerFault(r, FailedAnswer(0x42, 0xFE)); }, STATUS_NO_MEDIA, 1},
    {"MuteCardActive", [](FailureRig& r) { return AfterAnswerFault(r, FailedAnswer(0x40, 0xFE)); }, STATUS_UNSUCCESSFUL,
     1},
    {"MuteReservedIccStatus", [](FailureRig& r) { return AfterAnswerFault(r, FailedAnswer(0x43, 0xFE)); },
     STATUS_UNSUCCESSFUL, 1},
    {"FailedForAnotherReason", [](FailureRig& r) { return AfterAnswerFault(r, FailedAnswer(0x41, 0xF6)); },
     STATUS_UNSUCCESSFUL, 1},
    {"ReservedCommandStatus", [](FailureRig& r) { return AfterAnswerFault(r, FailedAnswer(0xC0, 0)); },
     STATUS_UNSUCCESSFUL, 1},
    {"MuteCardOnDataExchange", [](FailureRig& r) { return DataExchange(r); }, STATUS_IO_TIMEOUT, 1},
    {"AtrLargerThanCallersBuffer", AtrLargerThanCallersBuffer, STATUS_BUFFER_TOO_SMALL, 1},
    {"SetParametersForNoProtocol", SetParametersForNoProtocol, STATUS_INVALID_DEVICE_REQUEST, 0},
};

class TransportFailure : public TransportTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(TransportFailure, GivesItsStatusAndLeavesTheSequenceWhereTheTableSays) {
    const FailureRow& row = GetParam();
    PowerUp();
    // Read after the power-up, which sends commands and moves the counter itself.
    UCHAR before = slot->sequence;
    FailureRig failureRig{rig->reader, slot};
    EXPECT_EQ(row.run(failureRig), row.status);
    // The cast wraps the sum as the counter does: 255 and a step of 1 give 0.
    EXPECT_EQ(slot->sequence, static_cast<UCHAR>(before + row.sequenceStep));
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(EveryRow, TransportFailure, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// Both calls get the same ten bytes, and their zero slot and sequence match the zeroed CcidSlot.
// Only the length differs, 10 against 9, so nothing else can explain the second result.
TEST(CheckResponse, MessageShorterThanAHeaderFails) {
    CcidSlot slot = {};
    const BYTE message[CCID_HEADER_SIZE] = {RDR_TO_PC_SLOT_STATUS};
    EXPECT_EQ(CcidCheckResponse(&slot, message, CCID_HEADER_SIZE, RDR_TO_PC_SLOT_STATUS), STATUS_SUCCESS);
    EXPECT_EQ(CcidCheckResponse(&slot, message, CCID_HEADER_SIZE - 1, RDR_TO_PC_SLOT_STATUS), STATUS_UNSUCCESSFUL);
}

using BulkOut = TransportTest;

TEST_F(BulkOut, PieceThatMovesLessEndsTheMessage) {
    PowerUp();
    UCHAR sequence = slot->sequence;
    // Moves all 64 bytes of the first piece, so it does no harm; it is there to let the next fault
    // land on the second piece.
    rig->reader.FaultNextTransfer(SimPipe::bulkOut, TransferFault(Kind::shortTransfer, 0, 64));
    rig->reader.FaultNextTransfer(SimPipe::bulkOut, TransferFault(Kind::shortTransfer, 0, 60));
    // 140 bytes and the header make 150, normally sent as 64, 64 and 22. The second piece stops at
    // 60, and the last 22 must not follow.
    std::vector<BYTE> data = CountingBytes(140, 0);
    EXPECT_EQ(CcidSendXfrBlock(slot, data.data(), 140, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkOut), (std::vector<DWORD>{64, 60}));
    EXPECT_EQ(slot->sequence, static_cast<UCHAR>(sequence + 1));  // part of the command went out
}

using BulkIn = TransportTest;

// Calls the bulk-in routine directly, so the single recorded wait is its own. The byte count keeps
// its filler, as a transfer that timed out has no count to report.
TEST_F(BulkIn, TransferThatNeverCompletesTimesOutAfter10000msAndIsClosed) {
    rig->reader.FaultNextTransfer(SimPipe::bulkIn, TransferFault(Kind::neverComplete));
    BYTE buffer[64];
    DWORD transferred = 0xEE;
    EXPECT_EQ(CcidBulkIn(slot, buffer, sizeof(buffer), &transferred), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Durations(), (std::vector<DWORD>{CCID_BULK_IN_TIMEOUT_MS}));
    EXPECT_EQ(transferred, 0xEEu);
    ExpectIdle();
}

}  // namespace
