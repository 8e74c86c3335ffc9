/*
 * Builds and takes apart messages with byte shifts, so the byte order of the host plays no part.
 * AnswerLength reports what the header announces and AnswerPayload what actually came, so a test
 * can see the two disagree.
 */
#include "ccid_message.h"

#include <algorithm>

std::vector<unsigned char> CcidMessage(unsigned char type, unsigned char slot, unsigned char sequence,
                                       const std::vector<unsigned char>& payload, unsigned char byte7,
                                       unsigned char byte8, unsigned char byte9) {
    const unsigned length = static_cast<unsigned>(payload.size());
    std::vector<unsigned char> message(kCcidHeaderSize + payload.size());
    message[0] = type;
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a length of 261 (0x0105) becomes 05 01 00 00.
        message[1 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    message[5] = slot;
    message[6] = sequence;
    message[7] = byte7;
    message[8] = byte8;
    message[9] = byte9;
    std::copy(payload.begin(), payload.end(), message.begin() + kCcidHeaderSize);
    return message;
}

unsigned AnswerLength(const std::vector<unsigned char>& message) {
    if (message.size() < 5) {
        return 0;
    }
    return message[1] | (message[2] << 8) | (message[3] << 16) | (static_cast<unsigned>(message[4]) << 24);
}

std::vector<unsigned char> AnswerPayload(const std::vector<unsigned char>& message) {
    // A bare or cut header gives an empty payload; begin() plus ten could otherwise lie past the
    // end.
    return message.size() <= kCcidHeaderSize ? std::vector<unsigned char>()
                                             : std::vector<unsigned char>(message.begin() + kCcidHeaderSize, message.end());
}
