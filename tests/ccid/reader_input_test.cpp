// Whatever the reader sends, the transport answers with a status: no access outside a buffer, no
// loop without a bound, no wrap of the length arithmetic.
#include <algorithm>
#include <random>

#include "message.h"
#include "transport_fixture.h"

namespace {

using ReaderInput = TransportTest;

// A dwLength close to 2^32 must not wrap "header + dwLength" into an early end of the message: the
// reader is taken at its word and read until it stops sending.
TEST_F(ReaderInput, LengthNear4GiBIsNotWrappedIntoAnEarlyEnd) {
    const DWORD lengths[] = {0xFFFFFFF6u, 0xFFFFFFF7u, 0xFFFFFFFFu};
    PowerUp();
    for (DWORD announced : lengths) {
        SCOPED_TRACE(announced);
        card->QueueAnswer({0x90, 0x00});
        SimAnswerFault fault;
        fault.announcedLength = announced;
        rig->reader.FaultNextAnswer(fault);
        const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
        ASSERT_EQ(CcidSendXfrBlock(slot, command, sizeof(command), 0), STATUS_SUCCESS);
        UCHAR sequence = slot->sequence;
        BYTE data[16];
        DWORD length = sizeof(data);
        EXPECT_EQ(CcidReceiveDataBlock(slot, data, &length, nullptr), STATUS_IO_TIMEOUT);
        EXPECT_EQ(length, sizeof(data));
        EXPECT_EQ(slot->sequence, sequence);
        ExpectIdle();
    }
}

TEST_F(ReaderInput, EmptyTransfersOnlyLeadToTheNextRead) {
    for (int i = 0; i < 3; ++i) {
        rig->reader.FaultNextTransfer(SimPipe::bulkIn, TransferFault(SimTransferFaultKind::shortTransfer, 0, 0));
    }
    UCHAR iccStatus = 0xEE;
    EXPECT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkIn), (std::vector<DWORD>{0, 0, 0, 10}));
}

TEST_F(ReaderInput, EndlessEmptyTransfersEndTheRead) {
    for (DWORD i = 0; i < CCID_MAX_EMPTY_TRANSFERS; ++i) {
        rig->reader.FaultNextTransfer(SimPipe::bulkIn, TransferFault(SimTransferFaultKind::shortTransfer, 0, 0));
    }
    UCHAR iccStatus = 0xEE;
    EXPECT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TransferSizes(rig->reader, SimPipe::bulkIn).size(), CCID_MAX_EMPTY_TRANSFERS);
    EXPECT_EQ(slot->sequence, 1);
}

// Bytes beyond dwLength in the last piece are not part of the answer: they are never handed back
// as payload. A data block whose reader contradicts its own length fails, whatever the room; an
// answer whose payload is not used (a slot status) is taken as its dwLength says.
TEST_F(ReaderInput, BytesBeyondTheAnnouncedLengthAreNotPartOfTheAnswer) {
    const DWORD rooms[] = {2, 3, 8};
    PowerUp();
    for (DWORD room : rooms) {
        SCOPED_TRACE(room);
        card->QueueAnswer({0x90, 0x00});
        SimAnswerFault fault;
        fault.trailingBytes = {0xDE, 0xAD};
        rig->reader.FaultNextAnswer(fault);
        const BYTE command[] = {0x00};
        ASSERT_EQ(CcidSendXfrBlock(slot, command, sizeof(command), 0), STATUS_SUCCESS);
        BYTE data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        DWORD length = room;
        EXPECT_EQ(CcidReceiveDataBlock(slot, data, &length, nullptr), STATUS_DEVICE_PROTOCOL_ERROR);
        EXPECT_EQ(length, room);
        EXPECT_EQ(std::vector<BYTE>(data, data + 3), (std::vector<BYTE>{0xEE, 0xEE, 0xEE}));
        ExpectIdle();
    }
    SimAnswerFault fault;
    fault.trailingBytes = {0xDE, 0xAD};
    rig->reader.FaultNextAnswer(fault);
    UCHAR iccStatus = 0xEE;
    EXPECT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_SUCCESS);
    EXPECT_EQ(iccStatus, CCID_ICC_ACTIVE);
    ExpectIdle();
}

LPCUSB_FUNCS busFuncs = nullptr;

BOOL OverstatedTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD usbError) {
    BOOL readable = busFuncs->lpGetTransferStatus(transfer, bytes, usbError);
    *bytes += CCID_PIECE_SIZE;
    return readable;
}

// A transfer count larger than the buffer given is not believed.
TEST_F(ReaderInput, TransferClaimingMoreThanItsBufferFails) {
    busFuncs = slot->usbFuncs;
    USB_FUNCS funcs = *busFuncs;
    funcs.lpGetTransferStatus = OverstatedTransferStatus;
    slot->usbFuncs = &funcs;
    UCHAR iccStatus = 0xEE;
    EXPECT_EQ(CcidGetSlotStatus(slot, &iccStatus), STATUS_UNSUCCESSFUL);
    slot->usbFuncs = busFuncs;
}

// A random answer that ends inside its last bulk piece, so that every read completes without a
// wait: random type, status and bytes, a dwLength anywhere in the last piece (bytes after it are
// not part of the message), never a time extension. bSlot and bSeq are the awaited command's: a message
// with others is read past to the next one (time_extension_test.cpp).
std::vector<BYTE> RandomAnswer(std::mt19937& random, const CcidSlot* slot) {
    const BYTE types[] = {RDR_TO_PC_DATA_BLOCK, RDR_TO_PC_ESCAPE, RDR_TO_PC_SLOT_STATUS, 0x00, 0xFF};
    size_t size = CCID_HEADER_SIZE + random() % 140;
    std::vector<BYTE> answer(size);
    for (BYTE& b : answer) {
        b = static_cast<BYTE>(random());
    }
    answer[CCID_OFFSET_MESSAGE_TYPE] = types[random() % 5];
    answer[CCID_OFFSET_SLOT] = slot->slotIndex;
    answer[CCID_OFFSET_SEQUENCE] = slot->awaitedSequence;
    if ((answer[CCID_OFFSET_STATUS] >> CCID_COMMAND_STATUS_SHIFT) == CCID_COMMAND_TIME_EXTENSION) {
        answer[CCID_OFFSET_STATUS] |= 0xC0;
    }
    size_t lastPiece = (size - 1) / CCID_PIECE_SIZE * CCID_PIECE_SIZE;
    size_t lowestEnd = std::max(lastPiece + 1, static_cast<size_t>(CCID_HEADER_SIZE));
    DWORD announced = static_cast<DWORD>(lowestEnd + random() % (size - lowestEnd + 1) - CCID_HEADER_SIZE);
    StoreLittleEndian32(&answer[CCID_OFFSET_LENGTH], announced);
    return answer;
}

// Random answers against receives of random room: every call ends with a status, nothing is
// written beyond the room, and a failed receive leaves the caller's length alone.
TEST_F(ReaderInput, RandomAnswersGiveAStatusAndStayInsideTheRoom) {
    std::mt19937 random(20240611);
    const int kRounds = 500;
    const size_t kGuard = 16;
    int successes = 0;
    for (int round = 0; round < kRounds; ++round) {
        rig->reader.QueueRawAnswer(RandomAnswer(random, slot));
        DWORD room = random() % 140;
        std::vector<BYTE> data(room + kGuard, 0xEE);
        DWORD length = room;
        UCHAR chain = 0;
        NTSTATUS status = (round % 2 == 0) ? CcidReceiveDataBlock(slot, data.data(), &length, &chain)
                                           : CcidReceiveEscape(slot, data.data(), &length);
        const NTSTATUS expected[] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_BUFFER_TOO_SMALL, STATUS_IO_TIMEOUT,
                                     STATUS_NO_MEDIA, STATUS_DEVICE_PROTOCOL_ERROR};
        EXPECT_NE(std::find(std::begin(expected), std::end(expected), status), std::end(expected)) << status;
        if (status == STATUS_SUCCESS) {
            ++successes;
            EXPECT_LE(length, room);
        } else {
            EXPECT_EQ(length, room);
        }
        EXPECT_TRUE(std::all_of(data.begin() + room, data.end(), [](BYTE b) { return b == 0xEE; }));
        ExpectIdle();
    }
    EXPECT_GT(successes, 0);  // the answers reach the payload copy, not only the checks
}

}  // namespace
