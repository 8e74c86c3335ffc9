// The simulated CCID reader's command handling: bulk-out bytes gathered into messages, each
// command answered on the bulk-in pipe, extended-level chaining, and answer faults.
#include <algorithm>

#include "ccid_reader.h"

namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kMaxKeptCommand = size_t{1} << 20;  // bytes kept of one command, whatever it declares

// Commands (PC_to_RDR) and answers (RDR_to_PC).
constexpr BYTE kIccPowerOn = 0x62;
constexpr BYTE kIccPowerOff = 0x63;
constexpr BYTE kGetSlotStatus = 0x65;
constexpr BYTE kXfrBlock = 0x6F;
constexpr BYTE kSetParameters = 0x61;
constexpr BYTE kEscape = 0x6B;
constexpr BYTE kDataBlock = 0x80;
constexpr BYTE kSlotStatus = 0x81;
constexpr BYTE kParameters = 0x82;
constexpr BYTE kEscapeAnswer = 0x83;

// bStatus: bmCommandStatus in bits 7-6, bmICCStatus in bits 1-0.
constexpr BYTE kCommandFailed = 0x40;
constexpr BYTE kTimeExtension = 0x80;
constexpr BYTE kIccActive = 0;
constexpr BYTE kIccInactive = 1;
constexpr BYTE kIccAbsent = 2;

// bError: the offset of the bad field, or one of the slot errors.
constexpr BYTE kCommandNotSupported = 0x00;
constexpr BYTE kBadLength = 1;
constexpr BYTE kBadSlot = 5;
constexpr BYTE kBadByte7 = 7;
constexpr BYTE kBadLevelParameter = 8;
constexpr BYTE kIccMute = 0xFE;
constexpr BYTE kTimeExtensionMultiplier = 1;

// wLevelParameter of an extended-level XfrBlock, and bChainParameter of its answers.
constexpr WORD kWholeCommand = 0x0000;
constexpr WORD kCommandBegins = 0x0001;
constexpr WORD kCommandEnds = 0x0002;
constexpr WORD kCommandContinues = 0x0003;
constexpr WORD kNextAnswerPiece = 0x0010;
constexpr BYTE kAnswerBegins = 0x01;
constexpr BYTE kAnswerEnds = 0x02;
constexpr BYTE kAnswerContinues = 0x03;
constexpr BYTE kCommandExpected = 0x10;

constexpr BYTE kHighestPowerSelect = 3;  // 0 automatic, 1 5 V, 2 3 V, 3 1.8 V
constexpr size_t kT0ParametersLength = 5;
constexpr size_t kT1ParametersLength = 7;

DWORD ReadDword(const BYTE* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
}

BYTE AnswerType(BYTE command) {
    switch (command) {
        case kIccPowerOn:
        case kXfrBlock:
            return kDataBlock;
        case kSetParameters:
            return kParameters;
        case kEscape:
            return kEscapeAnswer;
        default:
            return kSlotStatus;
    }
}

std::vector<BYTE> Payload(const std::vector<BYTE>& command) {
    return std::vector<BYTE>(command.begin() + kHeaderSize, command.end());
}

std::vector<BYTE> Frame(BYTE type, DWORD length, BYTE slot, BYTE sequence, BYTE status, BYTE error, BYTE specific) {
    return {type,
            static_cast<BYTE>(length),
            static_cast<BYTE>(length >> 8),
            static_cast<BYTE>(length >> 16),
            static_cast<BYTE>(length >> 24),
            slot,
            sequence,
            status,
            error,
            specific};
}

}  // namespace

// Commands arrive in pieces; dwLength of the header says where one ends. What a command declares
// beyond kMaxKeptCommand is counted but not kept, so a wild dwLength cannot exhaust memory.
void SimCcidReader::ReceiveCommandBytes(size_t iface, const BYTE* data, DWORD length) {
    InterfaceState& state = interfaces_[iface];
    DWORD used = 0;
    while (used < length) {
        DWORD take = length - used;
        if (state.commandExpected == 0) {
            take = std::min<DWORD>(take, static_cast<DWORD>(kHeaderSize - state.command.size()));
        } else {
            take = static_cast<DWORD>(std::min<uint64_t>(take, state.commandExpected - state.commandReceived));
        }
        const size_t keep = std::min<size_t>(take, kMaxKeptCommand - std::min(kMaxKeptCommand, state.command.size()));
        state.command.insert(state.command.end(), data + used, data + used + keep);
        state.commandReceived += take;
        used += take;
        if (state.commandExpected == 0 && state.commandReceived == kHeaderSize) {
            state.commandExpected = kHeaderSize + uint64_t{ReadDword(&state.command[1])};
        }
        if (state.commandExpected != 0 && state.commandReceived == state.commandExpected) {
            // The two buffers trade places, so that neither gives its storage back to the heap.
            std::vector<BYTE>& command = state.handling;
            command.swap(state.command);
            const bool whole = command.size() == state.commandExpected;
            state.command.clear();
            state.commandReceived = 0;
            state.commandExpected = 0;
            if (!whole) {
                command.resize(kHeaderSize);  // too long to keep: answered as a bad length below
                command[1] = command[2] = command[3] = command[4] = 0xFF;
            }
            HandleCommand(iface, command);
        }
    }
}

void SimCcidReader::HandleCommand(size_t iface, const std::vector<BYTE>& command) {
    RecordMessage(SimPipe::bulkOut, iface, command);
    CountCommand(command);
    SendAnswer(iface, Dispatch(iface, command));
}

// Counts the command and arms the faults placed on it, ahead of anything queued before, so that
// they hit exactly this command's answer.
void SimCcidReader::CountCommand(const std::vector<BYTE>& command) {
    const uint64_t forSlot = ++slotMessages_[command[5]];
    lastCommand_ = {lastCommand_.number + 1, command[0], command[5], command[6]};
    for (auto armed = armed_.begin(); armed != armed_.end();) {
        const uint64_t count = armed->slot ? (*armed->slot == command[5] ? forSlot : 0) : lastCommand_.number;
        if (count != armed->message) {
            ++armed;
            continue;
        }
        if (armed->answer) {
            answerFaults_.push_front({std::move(*armed->answer), armed->label});
        } else if (armed->interfaceIndex < interfaces_.size()) {
            interfaces_[armed->interfaceIndex].faults[static_cast<size_t>(armed->pipe)].push_front(
                {armed->transfer, armed->label});
        }
        armed = armed_.erase(armed);
    }
}

void SimCcidReader::ReportStrike(const std::string& label) const {
    if (!label.empty() && faultObserver_) {
        faultObserver_({label, lastCommand_.number, lastCommand_.messageType, lastCommand_.slot,
                        lastCommand_.sequence});
    }
}

SimCcidReader::Answer SimCcidReader::Dispatch(size_t iface, const std::vector<BYTE>& command) {
    Answer answer;
    answer.messageType = AnswerType(command[0]);
    answer.slot = command[5];
    answer.sequence = command[6];
    if (command[5] >= slots_.size()) {
        answer.status = kCommandFailed | kIccAbsent;
        answer.error = kBadSlot;
        return answer;
    }
    SlotState& slot = slots_[command[5]];
    const DWORD maxMessage = config_.interfaces[iface].ccid.dwMaxCCIDMessageLength;
    if (command.size() != kHeaderSize + ReadDword(&command[1]) || command.size() > maxMessage) {
        answer.status = kCommandFailed | IccStatus(slot);
        answer.error = kBadLength;
        return answer;
    }
    Answer result;
    switch (command[0]) {
        case kIccPowerOn:
            result = PowerOn(slot, command);
            break;
        case kIccPowerOff:
            result = PowerOff(slot, command);
            break;
        case kGetSlotStatus:
            result = SlotStatus(slot, command);
            break;
        case kXfrBlock:
            result = XfrBlock(iface, slot, command);
            break;
        case kSetParameters:
            result = SetParameters(iface, slot, command);
            break;
        case kEscape:
            result = Escape(slot, command);
            break;
        default:
            answer.status = kCommandFailed | IccStatus(slot);
            answer.error = kCommandNotSupported;
            return answer;
    }
    result.messageType = answer.messageType;
    result.slot = answer.slot;
    result.sequence = answer.sequence;
    return result;
}

BYTE SimCcidReader::IccStatus(const SlotState& slot) const {
    if (!slot.card) {
        return kIccAbsent;
    }
    return slot.powered ? kIccActive : kIccInactive;
}

DWORD SimCcidReader::ExchangeLevel(size_t iface) const {
    const DWORD features = config_.interfaces[iface].ccid.dwFeatures;
    for (DWORD level : {kSimLevelTpdu, kSimLevelShortApdu, kSimLevelExtendedApdu}) {
        if ((features & level) != 0) {
            return level;
        }
    }
    return 0;
}

SimCcidReader::Answer SimCcidReader::PowerOn(SlotState& slot, const std::vector<BYTE>& command) {
    Answer answer;
    if (!slot.card) {
        answer.status = kCommandFailed | kIccAbsent;
        answer.error = kIccMute;
        return answer;
    }
    if (command[7] > kHighestPowerSelect) {
        answer.status = kCommandFailed | IccStatus(slot);
        answer.error = kBadByte7;
        return answer;
    }
    std::vector<BYTE> atr = slot.card->Reset(slot.powered);
    slot.chainedCommand.reset();
    slot.chainedAnswer.clear();
    slot.powered = !atr.empty();
    if (!slot.powered) {
        answer.status = kCommandFailed | kIccInactive;
        answer.error = kIccMute;
        return answer;
    }
    slot.protocolNum = 0;
    slot.parameters.clear();
    slot.protocol->Start(atr);
    answer.status = kIccActive;
    answer.payload = std::move(atr);
    return answer;
}

SimCcidReader::Answer SimCcidReader::PowerOff(SlotState& slot, const std::vector<BYTE>& command) {
    (void)command;
    if (slot.powered && slot.card) {
        slot.card->Deactivate();
    }
    slot.powered = false;
    slot.chainedCommand.reset();
    slot.chainedAnswer.clear();
    Answer answer;
    answer.status = IccStatus(slot);
    return answer;
}

SimCcidReader::Answer SimCcidReader::SlotStatus(SlotState& slot, const std::vector<BYTE>& command) {
    (void)command;
    Answer answer;
    answer.status = IccStatus(slot);
    return answer;
}

SimCcidReader::Answer SimCcidReader::SetParameters(size_t iface, SlotState& slot, const std::vector<BYTE>& command) {
    Answer answer;
    const BYTE protocolNum = command[7];
    std::vector<BYTE> parameters = Payload(command);
    const DWORD protocols = config_.interfaces[iface].ccid.dwProtocols;
    if (!slot.card) {
        answer.status = kCommandFailed | kIccAbsent;
        answer.error = kIccMute;
    } else if (protocolNum > 1 || (protocols & (1u << protocolNum)) == 0) {
        answer.status = kCommandFailed | IccStatus(slot);
        answer.error = kBadByte7;
    } else if (parameters.size() != (protocolNum == 0 ? kT0ParametersLength : kT1ParametersLength)) {
        answer.status = kCommandFailed | IccStatus(slot);
        answer.error = kBadLength;
    } else {
        slot.protocolNum = protocolNum;
        slot.parameters = parameters;
        slot.protocol->SetParameters(protocolNum, parameters);
        answer.status = IccStatus(slot);
        answer.specific = protocolNum;
        answer.payload = std::move(parameters);
    }
    return answer;
}

SimCcidReader::Answer SimCcidReader::Escape(SlotState& slot, const std::vector<BYTE>& command) {
    Answer answer;
    if (!escape_) {
        answer.status = kCommandFailed | IccStatus(slot);
        answer.error = kCommandNotSupported;
        return answer;
    }
    answer.status = IccStatus(slot);
    answer.payload = escape_(Payload(command));
    return answer;
}

SimCcidReader::Answer SimCcidReader::XfrBlock(size_t iface, SlotState& slot, const std::vector<BYTE>& command) {
    Answer answer;
    if (!slot.card || !slot.powered) {
        answer.status = kCommandFailed | IccStatus(slot);
        answer.error = kIccMute;
        return answer;
    }
    if (ExchangeLevel(iface) == kSimLevelExtendedApdu) {
        return ChainedXfrBlock(iface, slot, command);
    }
    payload_.assign(command.begin() + kHeaderSize, command.end());
    return TransmitToCard(iface, slot, payload_, false);
}

// Extended APDU level: command pieces are gathered and acknowledged, answer pieces are handed
// out one per request.
SimCcidReader::Answer SimCcidReader::ChainedXfrBlock(size_t iface, SlotState& slot, const std::vector<BYTE>& command) {
    const WORD level = static_cast<WORD>(command[8] | (command[9] << 8));
    const auto payloadBegin = command.begin() + kHeaderSize;
    Answer answer;
    answer.status = IccStatus(slot);
    switch (level) {
        case kWholeCommand:
            slot.chainedCommand.reset();
            payload_.assign(payloadBegin, command.end());
            return TransmitToCard(iface, slot, payload_, true);
        case kCommandBegins:
            slot.chainedCommand.emplace(payloadBegin, command.end());
            answer.specific = kCommandExpected;
            return answer;
        case kCommandContinues:
        case kCommandEnds:
            if (!slot.chainedCommand) {
                break;
            }
            slot.chainedCommand->insert(slot.chainedCommand->end(), payloadBegin, command.end());
            if (level == kCommandContinues) {
                answer.specific = kCommandExpected;
                return answer;
            } else {
                std::vector<BYTE> whole = std::move(*slot.chainedCommand);
                slot.chainedCommand.reset();
                return TransmitToCard(iface, slot, whole, true);
            }
        case kNextAnswerPiece:
            if (slot.chainedAnswer.empty()) {
                break;
            }
            answer.payload = std::move(slot.chainedAnswer.front());
            slot.chainedAnswer.pop_front();
            answer.specific = slot.chainedAnswer.empty() ? kAnswerEnds : kAnswerContinues;
            return answer;
        default:
            break;
    }
    slot.chainedCommand.reset();
    answer.status = kCommandFailed | IccStatus(slot);
    answer.error = kBadLevelParameter;
    return answer;
}

SimCcidReader::Answer SimCcidReader::TransmitToCard(size_t iface, SlotState& slot, const std::vector<BYTE>& command,
                                                    bool chained) {
    slot.chainedAnswer.clear();
    SimXfrAnswer& reply = slot.reply;
    reply.mute = false;
    reply.data.clear();
    slot.protocol->Transmit(*slot.card, command, reply);
    Answer answer;
    if (reply.mute) {
        answer.status = kCommandFailed | kIccInactive;
        answer.error = kIccMute;
        return answer;
    }
    answer.status = IccStatus(slot);
    const DWORD maxMessage = config_.interfaces[iface].ccid.dwMaxCCIDMessageLength;
    const size_t maxData = maxMessage > kHeaderSize ? maxMessage - kHeaderSize : 0;
    if (!chained || maxData == 0 || reply.data.size() <= maxData) {
        answer.borrowed = &reply.data;
        return answer;
    }
    for (size_t offset = maxData; offset < reply.data.size(); offset += maxData) {
        const size_t end = std::min(reply.data.size(), offset + maxData);
        slot.chainedAnswer.push_back(std::vector<BYTE>(reply.data.begin() + offset, reply.data.begin() + end));
    }
    answer.payload.assign(reply.data.begin(), reply.data.begin() + maxData);
    answer.specific = kAnswerBegins;
    return answer;
}

// Faults of the next answer apply here: time extensions first, then the answer as changed.
void SimCcidReader::SendAnswer(size_t iface, Answer answer) {
    SimAnswerFault fault;
    if (!answerFaults_.empty()) {
        fault = std::move(answerFaults_.front().fault);
        ReportStrike(answerFaults_.front().label);
        answerFaults_.pop_front();
    }
    if (fault.dropped) {
        return;
    }
    InterfaceState& state = interfaces_[iface];
    const auto interim = [&answer] {
        return Frame(answer.messageType, 0, answer.slot, answer.sequence,
                     static_cast<BYTE>(kTimeExtension | (answer.status & 3)), kTimeExtensionMultiplier, 0);
    };
    for (unsigned i = 0; i < fault.timeExtensions; ++i) {
        RecordMessage(SimPipe::bulkIn, iface, interim());
        state.answers.push_back(interim());
    }
    const std::vector<BYTE>& payload = fault.payload ? *fault.payload : answer.Payload();
    const DWORD length = fault.announcedLength.value_or(static_cast<DWORD>(payload.size())) +
                         static_cast<DWORD>(fault.lengthShift);
    const BYTE header[kHeaderSize] = {fault.messageType.value_or(answer.messageType),
                                      static_cast<BYTE>(length),
                                      static_cast<BYTE>(length >> 8),
                                      static_cast<BYTE>(length >> 16),
                                      static_cast<BYTE>(length >> 24),
                                      fault.slot.value_or(answer.slot),
                                      static_cast<BYTE>(answer.sequence + fault.sequenceShift),
                                      fault.status.value_or(answer.status),
                                      fault.error.value_or(answer.error),
                                      answer.specific};
    std::vector<BYTE> message;
    if (!state.spareAnswers.empty()) {
        message = std::move(state.spareAnswers.back());
        state.spareAnswers.pop_back();
    }
    message.assign(header, header + kHeaderSize);
    message.insert(message.end(), payload.begin(), payload.end());
    message.insert(message.end(), fault.trailingBytes.begin(), fault.trailingBytes.end());
    if (fault.held) {
        state.heldAnswer = std::move(message);
        state.heldInterim = interim();
        ServeBulkIn(iface);
        return;
    }
    RecordMessage(SimPipe::bulkIn, iface, message);
    state.answers.push_back(std::move(message));
    ServeBulkIn(iface);
}
