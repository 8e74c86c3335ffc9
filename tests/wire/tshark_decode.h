// A USB capture as tshark decodes it (its USB and USB CCID dissectors), one record per usbmon
// event, and the CCID messages a simulated reader recorded, side by side for comparison.
#pragma once

#include <string>
#include <vector>

#include "ccid_reader.h"

struct DecodedEvent {
    char urbType = 0;          // 'S' submission, 'C' completion
    unsigned transferType = 0; // 1 interrupt, 2 control, 3 bulk
    unsigned endpoint = 0;     // bit 7 set: IN
    int status = 0;            // URB status (negative errno)
    bool ccid = false;         // the CCID dissector decoded a message
    unsigned messageType = 0;
    unsigned length = 0;       // dwLength
    unsigned slot = 0;
    unsigned sequence = 0;
    std::string status8;       // bStatus as decoded, empty in a command
    std::string chain;         // bChainParameter as decoded, empty where there is none
    std::string level;         // wLevelParameter as decoded, empty where there is none
    std::string data;          // abData as the decoder shows it, lower-case hex
    std::string raw;           // the transfer's bytes the decoder left to no dissector, lower-case hex
};

// Empty with `error` set when tshark cannot be run or cannot read the file.
std::vector<DecodedEvent> DecodeCapture(const std::string& path, std::string* error);
// The frames the decoder marks as malformed.
std::vector<std::string> MalformedFrames(const std::string& path);

// Compares every CCID message the reader recorded with the decoded capture: commands with the
// bulk-out submissions, answers with the bulk-in completions, notifications with the interrupt
// completions, field by field and in order. One line per difference.
std::vector<std::string> CompareWithReader(const std::vector<DecodedEvent>& decoded,
                                           const std::vector<SimCcidMessage>& recorded);

std::string LowerHex(const std::vector<BYTE>& bytes);
