// CCID messages as the tests write them: the 10-byte header (bMessageType, dwLength, bSlot, bSeq
// and the three bytes that each message type gives its own meaning) followed by the payload.
// Written here from the message layout, not taken from the driver's framing or the reader model.
#pragma once

#include <vector>

const unsigned kCcidHeaderSize = 10;

// A command or an answer; bytes 7-9 are, for example, bStatus, bError and bChainParameter of an
// RDR_to_PC_DataBlock, or bBWI and wLevelParameter of a PC_to_RDR_XfrBlock.
std::vector<unsigned char> CcidMessage(unsigned char type, unsigned char slot, unsigned char sequence,
                                       const std::vector<unsigned char>& payload = {}, unsigned char byte7 = 0,
                                       unsigned char byte8 = 0, unsigned char byte9 = 0);
// dwLength of a message (0 when it is shorter than the field).
unsigned AnswerLength(const std::vector<unsigned char>& message);
// The bytes after the header.
std::vector<unsigned char> AnswerPayload(const std::vector<unsigned char>& message);
