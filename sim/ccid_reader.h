// A simulated USB CCID smart-card reader on the emulated USB bus.
//
// How to use it:
//   SimReaderConfig config;                        // one interface, one slot, TPDU level
//   config.interfaces[0].ccid.dwFeatures = ...;    // any descriptor value may be changed
//   SimCcidReader reader(config);
//   auto card = std::make_shared<SimScriptedCard>(atr);
//   reader.InsertCard(0, card);                    // before Plug: no NotifySlotChange
//   USB_HANDLE device = reader.Plug();             // then use usb_bus::Functions() on it
//   ...
//   reader.Unplug();                               // also done by the destructor
//
// The reader answers the CCID commands PC_to_RDR_IccPowerOn, IccPowerOff, GetSlotStatus,
// XfrBlock, SetParameters and Escape (any other command gets a failed RDR_to_PC_SlotStatus,
// "command not supported"). Answers wait on the bulk-in pipe and are served in transfers of at
// most 64 bytes, a transfer never spanning two messages. Inserting or removing a card while the
// reader is plugged sends RDR_to_PC_NotifySlotChange on the interrupt pipe of each interface that
// reports the slot; changes that meet no interrupt transfer are merged into one message, as a
// reader's hardware does.
//
// The exchange level comes from dwFeatures (TPDU 0x00010000, short APDU 0x00020000, extended APDU
// 0x00040000, first match in that order). At extended level the reader joins chained command
// pieces (wLevelParameter 1, 3, 2, acknowledged by empty data blocks with bChainParameter 0x10)
// and splits answers longer than dwMaxCCIDMessageLength - 10 into chained pieces (0x01, 0x03,
// 0x02), each after a PC_to_RDR_XfrBlock with wLevelParameter 0x0010.
//
// A card that does not answer is reported as ICC_MUTE with bmICCStatus 1 (bStatus 0x41, bError
// 0xFE). Faults are queued with FaultNextTransfer() and FaultNextAnswer() and each is used once.
// Every CCID message in both directions and every completed transfer is recorded.
//
// The reader may be driven from several threads; its card, slot protocol and escape handler are
// called with the reader's lock held and must not call back into the reader.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "kept_queue.h"
#include "slot_protocol.h"
#include "usb_bus.h"

// ---- Descriptors ----------------------------------------------------------------------------------
// The 54-byte CCID class descriptor, field by field; Bytes() lays it out little-endian.
struct SimCcidClassDescriptor {
    BYTE bLength = 0x36;
    BYTE bDescriptorType = 0x21;
    WORD bcdCCID = 0x0110;
    BYTE bMaxSlotIndex = 0;
    BYTE bVoltageSupport = 0x07;
    DWORD dwProtocols = 0x00000003;  // T=0 and T=1
    DWORD dwDefaultClock = 4000;     // kHz
    DWORD dwMaximumClock = 4000;
    BYTE bNumClockSupported = 0;
    DWORD dwDataRate = 10752;  // bit/s
    DWORD dwMaxDataRate = 344086;
    BYTE bNumDataRatesSupported = 0;
    DWORD dwMaxIFSD = 254;
    DWORD dwSynchProtocols = 0;
    DWORD dwMechanical = 0;
    DWORD dwFeatures = 0x00010030;  // TPDU level, automatic clock and baud rate
    DWORD dwMaxCCIDMessageLength = 271;
    BYTE bClassGetResponse = 0xFF;
    BYTE bClassEnvelope = 0xFF;
    WORD wLcdLayout = 0;
    BYTE bPINSupport = 0;
    BYTE bMaxCCIDBusySlots = 1;

    std::vector<BYTE> Bytes() const;
};

constexpr DWORD kSimLevelTpdu = 0x00010000;
constexpr DWORD kSimLevelShortApdu = 0x00020000;
constexpr DWORD kSimLevelExtendedApdu = 0x00040000;

struct SimEndpoint {
    BYTE address;     // bit 7 set: IN
    BYTE attributes;  // USB_ENDPOINT_TYPE_BULK or USB_ENDPOINT_TYPE_INTERRUPT
    WORD maxPacketSize;
    BYTE interval;
};

struct SimInterface {
    BYTE interfaceNumber = 0;
    BYTE alternateSetting = 0;
    BYTE interfaceClass = USB_SMART_CARD_INTERFACE_CLASS;
    BYTE interfaceSubClass = 0;
    BYTE interfaceProtocol = 0;
    SimCcidClassDescriptor ccid;
    // Malformed devices: when set, these bytes follow the interface instead of ccid.Bytes();
    // an empty vector means no class-specific descriptor at all.
    std::optional<std::vector<BYTE>> rawClassDescriptor;
    // Bulk-out, bulk-in and interrupt-in by default; leave one out for a missing endpoint.
    std::vector<SimEndpoint> endpoints;
    // The CCID slots (bSlot values) this interface reports in RDR_to_PC_NotifySlotChange.
    std::vector<BYTE> slots = {0};
};

// An interface with the usual three endpoints at addresses derived from its number.
SimInterface SimCcidInterface(BYTE interfaceNumber, std::vector<BYTE> slots);

struct SimReaderConfig {
    WORD vendorId = 0x2F3A;
    WORD productId = 0x0001;
    WORD bcdDevice = 0x0100;
    BYTE iManufacturer = 1;
    BYTE iProduct = 2;
    BYTE iSerialNumber = 3;
    // String descriptor 0; an empty list gives a descriptor of bLength 2.
    std::vector<WORD> languages = {0x0409};
    // A string index without an entry is answered with a STALL.
    std::map<BYTE, std::u16string> strings = {{1, u"Orvan"}, {2, u"VX30U Smart Card Reader"}, {3, u"0001"}};
    std::vector<SimInterface> interfaces = {SimCcidInterface(0, {0})};
    unsigned slotCount = 1;  // 1 to 4; slots are addressed by bSlot 0 .. slotCount - 1
};

// ---- Faults -----------------------------------------------------------------------------------------
enum class SimPipe { bulkOut, bulkIn, interrupt };

enum class SimTransferFaultKind {
    refused,        // the transfer cannot be issued (the host driver returns NULL)
    neverComplete,  // stays pending until it is closed or the reader is unplugged
    usbError,       // completes at once with `usbError`, no data moved
    shortTransfer,  // moves at most `bytes`: bulk-out drops the partial command, bulk-in serves less
};

struct SimTransferFault {
    SimTransferFaultKind kind = SimTransferFaultKind::usbError;
    DWORD usbError = USB_STALL_ERROR;
    DWORD bytes = 0;
};

// Changes to the next answer on the bulk-in pipe. Unset fields leave the answer as it is.
struct SimAnswerFault {
    std::optional<BYTE> messageType;
    int sequenceShift = 0;              // added to bSeq
    std::optional<BYTE> slot;           // bSlot
    std::optional<BYTE> status;         // bStatus
    std::optional<BYTE> error;          // bError
    std::optional<DWORD> announcedLength;  // dwLength, whatever the payload really is
    int lengthShift = 0;                // added to dwLength (after announcedLength)
    std::optional<std::vector<BYTE>> payload;  // sent in place of the answer's own payload
    unsigned timeExtensions = 0;        // answers with bmCommandStatus 2 sent before this one
    std::vector<BYTE> trailingBytes;    // sent after the payload, beyond dwLength
    bool dropped = false;               // no answer at all
    // The reader keeps working on the command: the answer is held back until ReleaseHeldAnswer(),
    // and SendTimeExtension() sends interim answers for it meanwhile, as a slow card makes a reader do.
    bool held = false;
};

// A fault placed on one exchange instead of a moment: it is armed when the reader receives its
// `message`-th CCID command (counted from 1 over the reader's life, over all its slots, or only the
// commands for `slot`). An answer fault changes the answer to that very command; a pipe fault hits
// the pipe's next transfer from then on (on bulk-in, the first transfer of that answer; on
// bulk-out, the first transfer of the next command).
struct SimMessageFault {
    uint64_t message = 1;
    std::optional<BYTE> slot;
    std::optional<SimAnswerFault> answer;  // set: an answer fault; else the pipe fault below
    SimPipe pipe = SimPipe::bulkIn;
    BYTE interfaceIndex = 0;
    SimTransferFault transfer;
    std::string label;  // as for FaultNextAnswer
};

// What the fault observer hears when a labelled fault strikes: the label and the CCID command the
// reader received last (its number, counted as for SimMessageFault over all slots, its message
// type, bSlot and bSeq).
struct SimFaultStrike {
    std::string label;
    uint64_t message = 0;
    BYTE messageType = 0;
    BYTE slot = 0;
    BYTE sequence = 0;
};
using SimFaultObserver = std::function<void(const SimFaultStrike& strike)>;

// ---- Records ------------------------------------------------------------------------------------------
struct SimCcidMessage {
    SimPipe pipe;  // bulkOut: host to reader; bulkIn and interrupt: reader to host
    BYTE interfaceNumber;
    std::vector<BYTE> bytes;
};

struct SimTransferRecord {
    SimPipe pipe;
    BYTE interfaceNumber;
    DWORD requested;
    DWORD moved;
    DWORD usbError;
};

using SimEscapeHandler = std::function<std::vector<BYTE>(const std::vector<BYTE>& command)>;

// ---- The reader ---------------------------------------------------------------------------------------
class SimCcidReader : public usb_bus::DeviceModel {
public:
    explicit SimCcidReader(SimReaderConfig config = SimReaderConfig());
    ~SimCcidReader() override;
    SimCcidReader(const SimCcidReader&) = delete;
    SimCcidReader& operator=(const SimCcidReader&) = delete;

    // Plugging starts the reader afresh: cards stay inserted but unpowered, nothing is queued.
    USB_HANDLE Plug();
    void Unplug();
    USB_HANDLE Device() const;
    const SimReaderConfig& Config() const { return config_; }

    void InsertCard(BYTE slot, std::shared_ptr<SimCard> card);
    void RemoveCard(BYTE slot);
    bool CardPowered(BYTE slot) const;
    void SetSlotProtocol(BYTE slot, std::shared_ptr<SimSlotProtocol> protocol);
    // Answers PC_to_RDR_Escape; without one the command is not supported.
    void SetEscapeHandler(SimEscapeHandler handler);

    // A fault with a label is reported to the fault observer when it strikes.
    void FaultNextTransfer(SimPipe pipe, SimTransferFault fault, BYTE interfaceIndex = 0,
                           std::string label = std::string());
    void FaultNextAnswer(SimAnswerFault fault, std::string label = std::string());
    // Armed faults stay armed across unplug and plug until their command comes.
    void FaultAtMessage(SimMessageFault fault);
    // The CCID commands received so far, over all slots or for one slot.
    uint64_t MessagesReceived(std::optional<BYTE> slot = std::nullopt) const;
    // Called with the reader's lock held: it must not call back into the reader.
    void SetFaultObserver(SimFaultObserver observer);
    // Queues bytes on the bulk-in pipe as if they were one more answer.
    void QueueRawAnswer(std::vector<BYTE> bytes, BYTE interfaceIndex = 0);
    // Queues bytes on the interrupt-in pipe as one message, served before a slot-change
    // notification of the reader's own.
    void QueueRawNotification(std::vector<BYTE> bytes, BYTE interfaceIndex = 0);
    // For an answer held back by SimAnswerFault::held: one interim answer (bmCommandStatus 2, the
    // held answer's type, bSlot and bSeq), or the answer itself. False when no answer is held.
    bool SendTimeExtension(BYTE interfaceIndex = 0);
    bool ReleaseHeldAnswer(BYTE interfaceIndex = 0);

    std::vector<SimCcidMessage> Messages() const;
    std::vector<SimTransferRecord> Transfers() const;
    void ClearRecords();
    // Long runs (benchmarks) switch recording off.
    void SetRecording(bool on);
    // Long runs that still want the latest records (soaks) keep at least the last `last` messages
    // and transfers, and at most twice as many; 0 keeps every one.
    void SetRecordLimit(size_t last);

    // usb_bus::DeviceModel
    usb_bus::DeviceLayout Layout() override;
    bool Submit(const usb_bus::TransferRequest& request) override;

private:
    template <class Fault>
    struct Labelled {
        Fault fault;
        std::string label;
    };
    struct Waiting {
        usb_bus::TransferId id;
        DWORD length;
    };
    struct InterfaceState {
        std::vector<BYTE> command;       // bulk-out bytes of the command being received
        std::vector<BYTE> handling;      // the command being answered (its storage is reused)
        uint64_t commandReceived = 0;   // may exceed what is kept for an overlong command
        uint64_t commandExpected = 0;   // header + dwLength once the header is in, else 0
        SimKeptQueue<std::vector<BYTE>> answers;
        std::vector<std::vector<BYTE>> spareAnswers;  // sent answers whose storage is reused
        size_t answerOffset = 0;  // bytes of answers.front() already sent
        SimKeptQueue<Waiting> bulkIn;
        SimKeptQueue<Waiting> interrupt;
        std::array<SimKeptQueue<Labelled<SimTransferFault>>, 3> faults;  // by SimPipe
        std::optional<std::vector<BYTE>> heldAnswer;  // SimAnswerFault::held
        std::vector<BYTE> heldInterim;                // its interim answer
        SimKeptQueue<std::vector<BYTE>> rawNotifications;
        bool notificationPending = false;
        BYTE slotChanges = 0;  // changed bits not yet reported
    };
    struct SlotState {
        std::shared_ptr<SimCard> card;
        std::shared_ptr<SimSlotProtocol> protocol;
        bool powered = false;
        std::optional<std::vector<BYTE>> chainedCommand;  // extended level: pieces so far
        SimKeptQueue<std::vector<BYTE>> chainedAnswer;  // extended level: pieces still to send
        BYTE protocolNum = 0;
        std::vector<BYTE> parameters;
        SimXfrAnswer reply;  // the card's answer to the last XfrBlock (its storage is reused)
    };
    struct Endpoint {
        size_t interfaceIndex;
        SimPipe pipe;
    };
    struct Answer {
        BYTE messageType = 0;
        BYTE slot = 0;
        BYTE sequence = 0;
        BYTE status = 0;
        BYTE error = 0;
        BYTE specific = 0;  // byte 9: bChainParameter, bClockStatus or bProtocolNum
        std::vector<BYTE> payload;
        // The payload where it already lies (a slot's reply), in place of `payload`; it stays put
        // until the answer has been framed.
        const std::vector<BYTE>* borrowed = nullptr;
        const std::vector<BYTE>& Payload() const { return borrowed != nullptr ? *borrowed : payload; }
    };

    // ccid_reader_usb.cpp: transfers and descriptors
    USB_DEVICE_DESCRIPTOR DeviceDescriptor() const;
    bool SubmitControl(const usb_bus::TransferRequest& request);
    bool SubmitBulkOut(size_t iface, const usb_bus::TransferRequest& request);
    void ServeBulkIn(size_t iface);
    void ServeInterrupt(size_t iface);
    std::optional<SimTransferFault> TakeFault(size_t iface, SimPipe pipe);
    void Record(SimPipe pipe, size_t iface, DWORD requested, DWORD moved, DWORD usbError);
    void QueueNotification(BYTE slot);
    void ResetState();

    // ccid_reader_commands.cpp: the CCID commands
    void ReceiveCommandBytes(size_t iface, const BYTE* data, DWORD length);
    void RecordMessage(SimPipe pipe, size_t iface, const std::vector<BYTE>& bytes);
    void CountCommand(const std::vector<BYTE>& command);
    void ReportStrike(const std::string& label) const;
    void HandleCommand(size_t iface, const std::vector<BYTE>& command);
    Answer Dispatch(size_t iface, const std::vector<BYTE>& command);
    Answer PowerOn(SlotState& slot, const std::vector<BYTE>& command);
    Answer PowerOff(SlotState& slot, const std::vector<BYTE>& command);
    Answer SlotStatus(SlotState& slot, const std::vector<BYTE>& command);
    Answer XfrBlock(size_t iface, SlotState& slot, const std::vector<BYTE>& command);
    Answer ChainedXfrBlock(size_t iface, SlotState& slot, const std::vector<BYTE>& command);
    Answer SetParameters(size_t iface, SlotState& slot, const std::vector<BYTE>& command);
    Answer Escape(SlotState& slot, const std::vector<BYTE>& command);
    Answer TransmitToCard(size_t iface, SlotState& slot, const std::vector<BYTE>& command, bool chained);
    void SendAnswer(size_t iface, Answer answer);
    BYTE IccStatus(const SlotState& slot) const;
    DWORD ExchangeLevel(size_t iface) const;

    SimReaderConfig config_;
    mutable std::mutex lock_;
    USB_HANDLE device_ = nullptr;
    std::map<BYTE, Endpoint> endpoints_;
    std::vector<InterfaceState> interfaces_;
    std::vector<SlotState> slots_;
    SimEscapeHandler escape_;
    SimKeptQueue<Labelled<SimAnswerFault>> answerFaults_;
    std::vector<SimCcidMessage> messages_;
    std::vector<SimTransferRecord> transfers_;
    bool recording_ = true;
    size_t recordLimit_ = 0;
    std::vector<BYTE> payload_;  // the payload of the XfrBlock being carried to a card
    struct CommandSeen {
        uint64_t number = 0;
        BYTE messageType = 0;
        BYTE slot = 0;
        BYTE sequence = 0;
    };
    CommandSeen lastCommand_;
    std::map<BYTE, uint64_t> slotMessages_;
    std::vector<SimMessageFault> armed_;
    SimFaultObserver faultObserver_;
};
