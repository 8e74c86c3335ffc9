/*
 * Builds expected T=1 blocks by laying out prologue and INF, then computing the chosen epilogue
 * over all of those bytes.
 */
#include "t1_frame.h"

#include <algorithm>

unsigned char ReferenceLrc(const std::vector<unsigned char>& bytes) {
    unsigned char lrc = 0;
    for (unsigned char byte : bytes) {
        lrc ^= byte;
    }
    return lrc;
}

unsigned short ReferenceCrc(const std::vector<unsigned char>& bytes) {
    unsigned short crc = 0;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Eight shifts per byte, low bit first: the single byte 0x01 passes through 0xA001 and
        // 0xF001 and ends as 0xC0C1.
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : static_cast<unsigned short>(crc >> 1);
        }
    }
    return crc;
}

std::vector<unsigned char> T1Block(unsigned char nad, unsigned char pcb, const std::vector<unsigned char>& inf,
                                   Edc edc) {
    std::vector<unsigned char> block(3 + inf.size());
    block[0] = nad;
    block[1] = pcb;
    // LEN is a single byte, so the caller keeps INF within T=1's 254 bytes.
    block[2] = static_cast<unsigned char>(inf.size());
    std::copy(inf.begin(), inf.end(), block.begin() + 3);
    if (edc == Edc::Crc) {
        const unsigned short crc = ReferenceCrc(block);
        block.push_back(static_cast<unsigned char>(crc >> 8));
        block.push_back(static_cast<unsigned char>(crc & 0xFF));
    } else {
        // For 00 C1 01 FE the LRC is 0x3E.
        block.push_back(ReferenceLrc(block));
    }
    return block;
}
