// The "fault" action: a one-time fault of a reader's next transfer on a pipe, or of its next
// answer on the bulk-in pipe.
#include "scenario_options.h"
#include "scenario_words.h"

namespace {

// Fills a ScenarioAction from the words that follow a reader's fault action. ParseReaderFault
// looks at the first word: "answer" leads to ParseAnswerFault, while a pipe name leads to
// ParseTransferFault, with an optional interface checked against the reader's configuration. The
// parsers return an empty string on success or the message to report, and the action may be partly
// filled when they fail.
constexpr uint32_t kMaxShortBytes = 0xFFFF;
constexpr uint32_t kMaxTimeExtensions = 16;

std::string BadFault(const std::string& word) {
    return "bad fault " + Quoted(word);
}

bool ParsePipe(const std::string& word, SimPipe* pipe) {
    if (word == "bulk-in") {
        *pipe = SimPipe::bulkIn;
    } else if (word == "bulk-out") {
        *pipe = SimPipe::bulkOut;
    } else if (word == "interrupt") {
        *pipe = SimPipe::interrupt;
    } else {
        return false;
    }
    return true;
}

std::string ParseTransferFault(const std::string& word, SimTransferFault* fault) {
    const ScenarioOption option = SplitScenarioOption(word);
    // A bare "short" falls through to the final message, which shows the form expected. Zero bytes
    // are accepted, whereas "busy" below refuses a count of zero.
    if (option.name == "short" && option.value) {
        const std::optional<uint32_t> bytes = ParseScenarioNumber(*option.value, kMaxShortBytes);
        if (!bytes) {
            return BadFault(word);
        }
        *fault = {SimTransferFaultKind::shortTransfer, USB_NO_ERROR, *bytes};
    } else if (word == "refuse") {
        *fault = {SimTransferFaultKind::refused, USB_NO_ERROR, 0};
    } else if (word == "hang") {
        *fault = {SimTransferFaultKind::neverComplete, USB_NO_ERROR, 0};
    } else if (word == "stall") {
        *fault = {SimTransferFaultKind::usbError, USB_STALL_ERROR, 0};
    } else {
        return BadFault(word) + " (refuse, hang, stall or short=n)";
    }
    return std::string();
}

// Sets just the field that belongs to the named fault and leaves the others as the caller had
// them.
std::string ParseAnswerFault(const std::string& word, SimAnswerFault* fault) {
    const ScenarioOption option = SplitScenarioOption(word);
    if (option.name == "busy" && option.value) {
        const std::optional<uint32_t> count = ParseScenarioNumber(*option.value, kMaxTimeExtensions);
        if (!count || *count == 0) {
            return BadFault(word);
        }
        fault->timeExtensions = *count;
    } else if (word == "drop") {
        fault->dropped = true;
    } else if (word == "wrong-sequence") {
        fault->sequenceShift = 1;
    } else if (word == "wrong-type") {
        fault->messageType = 0x00;
    } else {
        return BadFault(word) + " (drop, wrong-sequence, wrong-type or busy=n)";
    }
    return std::string();
}

std::string ParseInterface(const SimReaderConfig& config, const std::string& word, BYTE* index) {
    const ScenarioOption option = SplitScenarioOption(word);
    if (option.name != "interface" || !option.value) {
        return "unexpected " + Quoted(word);
    }
    const std::optional<uint32_t> number = ParseScenarioNumber(*option.value, 0xFF);
    // The number indexes config.interfaces, so a reader with two interfaces accepts 0 and 1 and
    // refuses 2.
    if (!number || *number >= config.interfaces.size()) {
        return "the reader has no interface " + Quoted(*option.value);
    }
    *index = static_cast<BYTE>(*number);
    return std::string();
}

}  // namespace

// The caller must pass at least two words, the target and the fault, since both are read without a
// size check. "bulk-in short=5 interface=1" sets the pipe, then the interface, then a short
// transfer of 5 bytes.
std::string ParseReaderFault(const SimReaderConfig& config, const std::vector<std::string>& words,
                             ScenarioAction* action) {
    if (words[0] == "answer") {
        if (words.size() > 2) {
            return "unexpected " + Quoted(words[2]);
        }
        action->kind = ActionKind::answerFault;
        return ParseAnswerFault(words[1], &action->answerFault);
    }
    if (!ParsePipe(words[0], &action->pipe)) {
        return "bad fault target " + Quoted(words[0]) + " (bulk-in, bulk-out, interrupt or answer)";
    }
    action->kind = ActionKind::transferFault;
    if (words.size() > 3) {
        return "unexpected " + Quoted(words[3]);
    }
    // Without a third word the action keeps the interface index it came with. The interface is
    // parsed before the fault, so its message wins when both are wrong.
    if (words.size() == 3) {
        const std::string fault = ParseInterface(config, words[2], &action->interfaceIndex);
        if (!fault.empty()) {
            return fault;
        }
    }
    return ParseTransferFault(words[1], &action->transferFault);
}
