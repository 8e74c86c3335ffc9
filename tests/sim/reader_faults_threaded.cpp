// Faults of the simulated reader on demand, RDR_to_PC_NotifySlotChange on the interrupt pipe,
// and unplugging with transfers in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "byte_strings.h"
#include "ccid_reader.h"
#include "sim_usb_host.h"

namespace {

// The tests disturb the simulated reader and check how far each disturbance reaches. A fault is
// armed before the command or transfer it is meant for, strikes once and is used up, which a
// normal exchange afterwards confirms. Other tests move cards in and out while watching the
// interrupt pipe, or unplug the reader under open transfers. A transfer that a test starts itself
// has to be closed by that test, and its buffer must last until then.
const std::vector<BYTE> kAtr = {0x3B, 0x00};

class ReaderFaults : public SimReaderTest {
protected:
    // The card is kept in the fixture so that a test can take it out and insert the same one
    // again.
    void Start(SimReaderConfig config = SimReaderConfig()) {
        card = std::make_shared<SimScriptedCard>(kAtr);
        PlugReader(config, card);
    }

    std::shared_ptr<SimScriptedCard> card;
};

TEST_F(ReaderFaults, AnswerFaultsChangeOnlyTheNextAnswer) {
    Start();
    struct Case {
        const char* what;
        SimAnswerFault fault;
        std::vector<BYTE> expected;  // the whole answer to PC_to_RDR_GetSlotStatus with bSeq 5
    };
    SimAnswerFault wrongSequence;
    // Added to the bSeq of the answer: 5 becomes 4.
    wrongSequence.sequenceShift = -1;
    SimAnswerFault wrongSlot;
    wrongSlot.slot = 7;
    SimAnswerFault wrongType;
    wrongType.messageType = 0x80;
    SimAnswerFault mute;
    mute.status = 0x41;
    mute.error = 0xFE;
    SimAnswerFault trailing;
    trailing.trailingBytes = {0xAA, 0xBB};
    SimAnswerFault announced;
    // Sent low byte first as F6 FF FF FF. With the ten header bytes added, the sum wraps to 0 in
    // 32 bits.
    announced.announcedLength = 0xFFFFFFF6u;
    // The card is never powered here, so an undisturbed bStatus is 0x01: present but inactive.
    const std::vector<Case> cases = {
        {"wrong bSeq", wrongSequence, {0x81, 0, 0, 0, 0, 0, 4, 0x01, 0, 0}},
        {"wrong bSlot", wrongSlot, {0x81, 0, 0, 0, 0, 7, 5, 0x01, 0, 0}},
        {"wrong type", wrongType, {0x80, 0, 0, 0, 0, 0, 5, 0x01, 0, 0}},
        {"ICC mute", mute, {0x81, 0, 0, 0, 0, 0, 5, 0x41, 0xFE, 0}},
        {"longer than announced", trailing, {0x81, 0, 0, 0, 0, 0, 5, 0x01, 0, 0, 0xAA, 0xBB}},
        {"wild dwLength", announced, {0x81, 0xF6, 0xFF, 0xFF, 0xFF, 0, 5, 0x01, 0, 0}},
    };
    for (const Case& c : cases) {
        reader->FaultNextAnswer(c.fault);
        host->SendMessage(CcidMessage(0x65, 0, 5));
        // Compares the transfer as it arrived, whatever dwLength says: the case with trailing
        // bytes announces 0 and still brings twelve bytes.
        EXPECT_EQ(host->BulkIn().data, c.expected) << c.what;
        EXPECT_EQ(Exchange(CcidMessage(0x65, 0, 5)), (std::vector<BYTE>{0x81, 0, 0, 0, 0, 0, 5, 0x01, 0, 0}))
            << "no fault left over after " << c.what;
    }
}

TEST_F(ReaderFaults, TimeExtensionsComeBeforeTheRealAnswerAndADroppedAnswerNever) {
    Start();
    SimAnswerFault extensions;
    extensions.timeExtensions = 3;
    reader->FaultNextAnswer(extensions);
    host->SendMessage(CcidMessage(0x62, 0, 9));
    for (int i = 0; i < 3; ++i) {
        const std::vector<BYTE> interim = host->ReadMessage();
        // An interim answer carries the bSeq of the command, like the real one. It is told apart
        // by bStatus 0x80, which asks for more time; the final answer has 0x00 there.
        EXPECT_EQ(interim, (std::vector<BYTE>{0x80, 0, 0, 0, 0, 0, 9, 0x80, 0x01, 0})) << i;
    }
    const std::vector<BYTE> atrAnswer = host->ReadMessage();
    EXPECT_EQ(atrAnswer.at(7), 0x00);
    EXPECT_EQ(AnswerPayload(atrAnswer), kAtr);

    SimAnswerFault dropped;
    dropped.dropped = true;
    reader->FaultNextAnswer(dropped);
    host->SendMessage(CcidMessage(0x65, 0, 10));
    BYTE buffer[64] = {};
    USB_TRANSFER waiting = host->StartBulkIn(buffer, sizeof(buffer));
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(usb_bus::Functions()->lpIsTransferComplete(waiting));
    // Has to be closed before the next exchange, or this transfer would take the answer meant for
    // it.
    usb_bus::Functions()->lpCloseTransfer(waiting);
    EXPECT_EQ(Exchange(CcidMessage(0x65, 0, 11)).at(6), 11) << "the next command is answered as usual";
}

TEST_F(ReaderFaults, TransferFaultsHitOneTransferOfOnePipe) {
    Start();
    LPCUSB_FUNCS usb = usb_bus::Functions();
    BYTE buffer[64] = {};

    // The three values are the kind of fault, the USB error to report and the number of bytes to
    // let through; each kind uses just the ones it needs.
    reader->FaultNextTransfer(SimPipe::bulkIn, {SimTransferFaultKind::refused, 0, 0});
    // A refused transfer gives no handle, so there is nothing to close.
    EXPECT_EQ(host->StartBulkIn(buffer, sizeof(buffer)), nullptr);

    reader->FaultNextTransfer(SimPipe::bulkIn, {SimTransferFaultKind::usbError, USB_STALL_ERROR, 0});
    InResult stalled = host->BulkIn();
    EXPECT_EQ(stalled.usbError, USB_STALL_ERROR);
    EXPECT_TRUE(stalled.data.empty());

    // A transfer that never completes holds no data back: once it is closed (a time-out), the
    // waiting answer goes to the next transfer.
    reader->FaultNextTransfer(SimPipe::bulkIn, {SimTransferFaultKind::neverComplete, 0, 0});
    USB_TRANSFER stuck = host->StartBulkIn(buffer, sizeof(buffer));
    ASSERT_NE(stuck, nullptr);
    host->SendMessage(CcidMessage(0x65, 0, 1));
    EXPECT_FALSE(usb->lpIsTransferComplete(stuck));
    EXPECT_TRUE(usb->lpCloseTransfer(stuck));
    EXPECT_EQ(host->ReadMessage().at(6), 1);

    // Fewer bytes in: the answer comes in smaller pieces, nothing lost.
    reader->FaultNextTransfer(SimPipe::bulkIn, {SimTransferFaultKind::shortTransfer, 0, 4});
    host->SendMessage(CcidMessage(0x65, 0, 2));
    // The ten bytes of the answer arrive as 4 + 6.
    EXPECT_EQ(host->BulkIn().data.size(), 4u);
    EXPECT_EQ(host->BulkIn().data.size(), 6u);

    // Fewer bytes out: the cut command is dropped and the next one starts clean.
    reader->FaultNextTransfer(SimPipe::bulkOut, {SimTransferFaultKind::shortTransfer, 0, 60});
    // The header and 54 bytes make 64, of which 60 get through. If the reader went on waiting for
    // the other four, it would take them from the start of the next command.
    EXPECT_EQ(host->BulkOut(CcidMessage(0x6F, 0, 3, CountingBytes(54))), 60u);
    EXPECT_EQ(Exchange(CcidMessage(0x65, 0, 3)).at(6), 3);

    reader->FaultNextTransfer(SimPipe::bulkOut, {SimTransferFaultKind::usbError, USB_STALL_ERROR, 0});
    DWORD error = 0;
    EXPECT_EQ(host->BulkOut(CcidMessage(0x65, 0, 4), &error), 0u);
    EXPECT_EQ(error, USB_STALL_ERROR);
    EXPECT_EQ(Exchange(CcidMessage(0x65, 0, 5)).at(6), 5);
}

TEST_F(ReaderFaults, CardChangesAreNotifiedOnTheInterruptPipe) {
    SimReaderConfig config;
    config.slotCount = 2;
    config.interfaces = {SimCcidInterface(0, {0}), SimCcidInterface(1, {1})};
    Start(config);
    // Opens the pipes of interface 1 on the same device, which exists only after Start.
    TestHost second(reader->Device(), 1);

    // A transfer already waiting takes the change at once.
    LPCUSB_FUNCS usb = usb_bus::Functions();
    BYTE buffer[64] = {};
    USB_TRANSFER waiting = host->StartInterrupt(buffer, sizeof(buffer));
    ASSERT_NE(waiting, nullptr);
    // The card that was in the slot from the start causes no notice; only a change does.
    EXPECT_FALSE(usb->lpIsTransferComplete(waiting));
    reader->RemoveCard(0);
    DWORD moved = 0;
    EXPECT_TRUE(usb->lpGetTransferStatus(waiting, &moved, nullptr));
    // After the type byte 0x50, each slot has two bits: the lower one for a card present, the
    // upper one for a change. For slot 0, 0x02 means changed and now empty.
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + moved), (std::vector<BYTE>{0x50, 0x02}));
    usb->lpCloseTransfer(waiting);

    // Changes that meet no transfer are merged: the slot is reported as it is now, and changed.
    reader->InsertCard(0, card);
    reader->RemoveCard(0);
    reader->InsertCard(0, card);
    // Three changes end in one message: 0x03 says that a card is present and that something
    // changed, not how often.
    EXPECT_EQ(host->Interrupt().data, (std::vector<BYTE>{0x50, 0x03}));

    // Slot 1 is reported by its own interface only, in its own bit pair.
    reader->InsertCard(1, std::make_shared<SimScriptedCard>(kAtr));
    // Slot 1 uses bits 2 and 3, so present and changed is 3 << 2 = 0x0C. The pair follows the
    // slot's number in the reader, not its place in the interface.
    EXPECT_EQ(second.Interrupt().data, (std::vector<BYTE>{0x50, 0x0C}));
    USB_TRANSFER quiet = host->StartInterrupt(buffer, sizeof(buffer));
    EXPECT_FALSE(usb->lpIsTransferComplete(quiet));
    usb->lpCloseTransfer(quiet);
}

TEST_F(ReaderFaults, UnplugEndsTransfersInFlightAndAReplugStartsAfresh) {
    Start();
    Exchange(CcidMessage(0x62, 0, 0));
    ASSERT_TRUE(reader->CardPowered(0));
    // Both transfers are open at the same time, so each needs its own buffer.
    BYTE interruptBuffer[64] = {};
    BYTE bulkBuffer[64] = {};
    LPCUSB_FUNCS usb = usb_bus::Functions();
    USB_TRANSFER interrupt = host->StartInterrupt(interruptBuffer, sizeof(interruptBuffer));
    USB_TRANSFER bulk = host->StartBulkIn(bulkBuffer, sizeof(bulkBuffer));
    reader->Unplug();
    // Unplugging completes the transfers with an error but does not close them: the handles still
    // give a status and still have to be closed.
    for (USB_TRANSFER transfer : {interrupt, bulk}) {
        DWORD error = 0;
        EXPECT_TRUE(usb->lpGetTransferStatus(transfer, nullptr, &error));
        EXPECT_EQ(error, USB_DEVICE_NOT_RESPONDING_ERROR);
        usb->lpCloseTransfer(transfer);
    }
    // The old host belongs to the device handle from before the unplugging; a new one is built
    // from the handle that Plug returns.
    host.reset();
    EXPECT_FALSE(reader->CardPowered(0));

    host = std::make_unique<TestHost>(reader->Plug());
    const std::vector<BYTE> status = Exchange(CcidMessage(0x65, 0, 0));
    EXPECT_EQ(status.at(7), 0x01) << "card still inserted, no longer powered";
}

// Card changes from one thread while another exchanges commands: every command gets its answer.
TEST_F(ReaderFaults, CardChangesDuringExchangesKeepEveryAnswerInPlace) {
    Start();
    // Atomic because one thread sets it while the other reads it.
    std::atomic<bool> done{false};
    std::thread changer([&] {
        while (!done) {
            reader->RemoveCard(0);
            reader->InsertCard(0, card);
        }
    });
    // 200 commands stay below 256, so no bSeq repeats and an answer in the wrong place would show.
    for (int sequence = 0; sequence < 200; ++sequence) {
        const std::vector<BYTE> answer = Exchange(CcidMessage(0x65, 0, static_cast<BYTE>(sequence)));
        ASSERT_EQ(answer.size(), 10u);
        EXPECT_EQ(answer[6], static_cast<BYTE>(sequence));
        // The low two bits may be 1 (card in) or 2 (card out), depending on when the change fell.
        // 0 would mean an active card, and no power on is sent.
        EXPECT_NE(answer[7] & 3, 0) << "never powered here";
    }
    done = true;
    changer.join();
}

}  // namespace
