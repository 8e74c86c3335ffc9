/*
 * Runs tshark over a capture file, turns each line of its output into a DecodedEvent and holds
 * these events against the messages a simulated reader recorded. DecodeCapture asks for the
 * columns in kFields and SplitTabs hands them back in the same order, so the two depend on that
 * table. CompareWithReader sorts the events by pipe with Belongs, walks both lists in step and
 * leaves the fields of each pair to CompareMessage. No state is kept between calls.
 */
#include "tshark_decode.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

constexpr unsigned kBulk = 3;
constexpr unsigned kInterrupt = 1;
constexpr unsigned kDirectionIn = 0x80;
constexpr BYTE kXfrBlock = 0x6F;
constexpr BYTE kDataBlock = 0x80;
constexpr size_t kHeaderSize = 10;

// DecodeCapture reads the columns by index, usb.urb_type as f[0] up to usb.capdata as f[12], so a
// name put in the middle shifts all that follow.
const char* const kFields[] = {
    "usb.urb_type",        "usb.transfer_type",        "usb.endpoint_address", "usb.urb_status",
    "usbccid.bMessageType", "usbccid.dwLength",        "usbccid.bSlot",        "usbccid.bSeq",
    "usbccid.bStatus",      "usbccid.bChainParameter", "usbccid.wLevelParameter", "data.data",
    "usb.capdata",
};

// A command that cannot be started and one that prints nothing both give an empty string; callers
// judge by the output alone.
std::string Run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    pclose(pipe);
    return output;
}

// The path is fixed when the tests are built; without TSHARK_PROGRAM it is empty, which
// DecodeCapture turns into an error.
std::string Tshark() {
#ifdef TSHARK_PROGRAM
    return TSHARK_PROGRAM;
#else
    return std::string();
#endif
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, '\t')) {
        parts.push_back(part);
    }
    // getline yields no part after a final tab, so a line ending in empty columns comes out short.
    // Padding keeps f[0] to f[12] valid: "a", tab, tab, "b", tab gives three parts and ten empty
    // ones.
    parts.resize(sizeof kFields / sizeof kFields[0]);
    return parts;
}

// Base 0 accepts both notations tshark may use, so "0x80" and "128" are equal; an empty column
// gives 0.
unsigned Number(const std::string& text) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 0));
}

// Little-endian, as CCID headers are: 02 01 00 00 gives 258. The caller makes sure that four bytes
// exist from `at`. The top byte is cast before the shift so that it cannot run into the sign bit
// of an int.
DWORD Dword(const std::vector<BYTE>& bytes, size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<DWORD>(bytes[at + 3]) << 24);
}

// usbmon shows a transfer as a submission and a completion; the one that carries the data counts,
// which is S for OUT and C for IN.
bool Belongs(const DecodedEvent& event, SimPipe pipe) {
    switch (pipe) {
        case SimPipe::bulkOut:
            // There is no test of event.ccid here: an undecoded command keeps its place in the
            // order and CompareMessage reports it.
            return event.urbType == 'S' && event.transferType == kBulk && (event.endpoint & kDirectionIn) == 0;
        case SimPipe::bulkIn:
            // Completions without a CCID message, such as a stalled or cancelled read, have no
            // recorded answer to pair with and are left out.
            return event.urbType == 'C' && event.transferType == kBulk && (event.endpoint & kDirectionIn) != 0 &&
                   event.ccid;
        case SimPipe::interrupt:
            return event.urbType == 'C' && event.transferType == kInterrupt && event.status == 0 &&
                   !(event.raw.empty() && event.data.empty());
    }
    return false;
}

// The differences between one recorded message and its decoded event.
void CompareMessage(const SimCcidMessage& message, const DecodedEvent& event, size_t index,
                    std::vector<std::string>* differences) {
    const std::vector<BYTE>& bytes = message.bytes;
    const std::string where = "message " + std::to_string(index) + " (" + LowerHex(bytes) + "): ";
    // Both sides are compared as text, so numbers pass through to_string first and the notation of
    // the decoder does not matter.
    auto differ = [&](const std::string& field, const std::string& decoded, const std::string& expected) {
        if (decoded != expected) {
            differences->push_back(where + field + " decoded " + decoded + ", expected " + expected);
        }
    };
    if (message.pipe == SimPipe::interrupt) {
        // The slot-change bits: tshark of this release leaves the notification to the USB layer.
        differ("notification", event.raw.empty() ? event.data : event.raw, LowerHex(bytes));
        return;
    }
    // The size check covers the fixed offsets below, which reach up to bytes[9].
    if (!event.ccid || bytes.size() < kHeaderSize) {
        differences->push_back(where + "not decoded as a CCID message");
        return;
    }
    differ("bMessageType", std::to_string(event.messageType), std::to_string(bytes[0]));
    differ("dwLength", std::to_string(event.length), std::to_string(Dword(bytes, 1)));
    differ("bSlot", std::to_string(event.slot), std::to_string(bytes[5]));
    differ("bSeq", std::to_string(event.sequence), std::to_string(bytes[6]));
    // Byte 7 is bStatus only in an answer; commands use it for other things.
    if (message.pipe == SimPipe::bulkIn) {
        differ("bStatus", std::to_string(Number(event.status8)), std::to_string(bytes[7]));
    }
    if (bytes[0] == kXfrBlock) {
        differ("wLevelParameter", std::to_string(Number(event.level)), std::to_string(bytes[8] | (bytes[9] << 8)));
    }
    // Byte 9 is bChainParameter only in a data block; other answers give it another meaning.
    if (bytes[0] == kDataBlock) {
        differ("bChainParameter", std::to_string(Number(event.chain)), std::to_string(bytes[9]));
    }
    // The decoder shows abData for every message but RDR_to_PC_Parameters, which it takes apart.
    if (bytes.size() > kHeaderSize && !event.data.empty()) {
        differ("abData", event.data, LowerHex(std::vector<BYTE>(bytes.begin() + kHeaderSize, bytes.end())));
    } else if (bytes.size() > kHeaderSize && bytes[0] != 0x82) {
        // Only message type 0x82 may lack abData; where the decoder does show some for it, the
        // branch above still compares it.
        differences->push_back(where + "abData not decoded");
    }
}

}  // namespace

std::string LowerHex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::vector<DecodedEvent> DecodeCapture(const std::string& path, std::string* error) {
    std::vector<DecodedEvent> events;
    if (Tshark().empty()) {
        *error = "tshark is not installed (make deps installs it)";
        return events;
    }
    // occurrence=f keeps the first value of a repeated field, so each field fills one column. The
    // quotes let the paths contain spaces.
    std::string command = "'" + Tshark() + "' -r '" + path + "' -T fields -E separator=/t -E occurrence=f";
    for (const char* field : kFields) {
        command += std::string(" -e ") + field;
    }
    // With stderr dropped, a failure of tshark shows only as missing output, which ends in the
    // error set below.
    const std::string output = Run(command + " 2>/dev/null");
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = SplitTabs(line);
        DecodedEvent event;
        // The quotes are part of the text, so the letter is at index 1; a shorter text gives 0,
        // which Belongs assigns to no pipe.
        event.urbType = f[0].size() >= 2 ? f[0][1] : 0;  // shown as 'S' or 'C'
        event.transferType = Number(f[1]);
        event.endpoint = Number(f[2]);
        event.status = static_cast<int>(std::strtol(f[3].c_str(), nullptr, 10));
        event.ccid = !f[4].empty();
        event.messageType = Number(f[4]);
        event.length = Number(f[5]);
        event.slot = Number(f[6]);
        event.sequence = Number(f[7]);
        event.status8 = f[8];
        event.chain = f[9];
        event.level = f[10];
        event.data = f[11];
        event.raw = f[12];
        events.push_back(event);
    }
    // On success `error` is not touched, so a caller that tests it must pass in an empty string.
    if (events.empty()) {
        *error = "tshark decoded nothing from '" + path + "'";
    }
    return events;
}

// The list is also empty when tshark could not run or read the file.
std::vector<std::string> MalformedFrames(const std::string& path) {
    std::vector<std::string> frames;
    const std::string output =
        Run("'" + Tshark() + "' -r '" + path + "' -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null");
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        frames.push_back(line);
    }
    return frames;
}

std::vector<std::string> CompareWithReader(const std::vector<DecodedEvent>& decoded,
                                           const std::vector<SimCcidMessage>& recorded) {
    std::vector<std::string> differences;
    // Order is compared within one pipe only; how messages of different pipes interleave is not
    // checked.
    for (SimPipe pipe : {SimPipe::bulkOut, SimPipe::bulkIn, SimPipe::interrupt}) {
        std::vector<const DecodedEvent*> events;
        for (const DecodedEvent& event : decoded) {
            if (Belongs(event, pipe)) {
                events.push_back(&event);
            }
        }
        size_t next = 0;
        for (size_t i = 0; i < recorded.size(); ++i) {
            if (recorded[i].pipe != pipe) {
                continue;
            }
            // Once the events run out, each further recorded message of this pipe gets its own
            // line; `i` counts over all pipes.
            if (next == events.size()) {
                differences.push_back("message " + std::to_string(i) + " (" + LowerHex(recorded[i].bytes) +
                                      ") is not in the capture");
                continue;
            }
            // Pairs are made by position without realigning: an event missing in the middle makes
            // the later pairs differ too. With three recorded and four captured, three are
            // compared and one is reported as extra.
            CompareMessage(recorded[i], *events[next++], i, &differences);
        }
        if (next != events.size()) {
            differences.push_back(std::to_string(events.size() - next) + " more messages in the capture than recorded");
        }
    }
    return differences;
}
