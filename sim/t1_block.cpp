// Framing and checking of T=1 blocks.
#include "t1_block.h"

#include <algorithm>
#include <array>

namespace {

// Turns T=1 blocks into byte frames and back. A frame is NAD, PCB and LEN, the information field,
// then a one-byte LRC or a two-byte CRC over everything before it. Building and parsing share the
// checksum functions, so both ends must be given the same crc flag.
constexpr size_t kPrologue = 3;
constexpr size_t kMaxLen = 255;  // what the LEN byte can hold; 255 itself is not a valid LEN
constexpr WORD kCrcPolynomial = 0xA001;

std::array<WORD, 256> CrcTable() {
    std::array<WORD, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        WORD value = static_cast<WORD>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // Bits are taken lowest first, matching the right shift in SimT1Crc; entry 1 comes out
            // as C0C1.
            value = (value & 1) != 0 ? static_cast<WORD>((value >> 1) ^ kCrcPolynomial) : static_cast<WORD>(value >> 1);
        }
        table[i] = value;
    }
    return table;
}

size_t EpilogueSize(bool crc) {
    return crc ? 2 : 1;
}

}  // namespace

WORD SimT1Crc(const BYTE* bytes, size_t count) {
    // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
    static const std::array<WORD, 256> table = CrcTable();
    WORD crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc = static_cast<WORD>((crc >> 8) ^ table[(crc ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

BYTE SimT1Lrc(const BYTE* bytes, size_t count) {
    BYTE lrc = 0;
    for (size_t i = 0; i < count; ++i) {
        // For 00 C1 01 FE the result is 3E.
        lrc ^= bytes[i];
    }
    return lrc;
}

std::vector<BYTE> SimT1Frame(const SimT1Block& block, bool crc) {
    // A longer field is cut, so LEN always agrees with the bytes carried.
    const size_t length = std::min(block.inf.size(), kMaxLen);
    std::vector<BYTE> frame(kPrologue + length);
    frame[0] = block.nad;
    frame[1] = block.pcb;
    frame[2] = static_cast<BYTE>(length);
    std::copy(block.inf.begin(), block.inf.begin() + length, frame.begin() + kPrologue);
    if (crc) {
        // Computed before either byte is appended, so that the CRC does not cover itself; the high
        // byte goes first.
        const WORD value = SimT1Crc(frame.data(), frame.size());
        frame.push_back(static_cast<BYTE>(value >> 8));
        frame.push_back(static_cast<BYTE>(value));
    } else {
        frame.push_back(SimT1Lrc(frame.data(), frame.size()));
    }
    return frame;
}

SimT1Check SimT1Parse(const std::vector<BYTE>& frame, bool crc, SimT1Block* block) {
    // The minimum size is tested first, so LEN exists when it is read. Two information bytes with
    // CRC need 3 + 2 + 2 = 7 bytes exactly.
    if (frame.size() < kPrologue + EpilogueSize(crc) || frame[2] > kSimT1MaxInf ||
        frame.size() != kPrologue + frame[2] + EpilogueSize(crc)) {
        return SimT1Check::badLength;
    }
    const size_t covered = kPrologue + frame[2];
    if (crc) {
        const WORD value = SimT1Crc(frame.data(), covered);
        if (frame[covered] != static_cast<BYTE>(value >> 8) || frame[covered + 1] != static_cast<BYTE>(value)) {
            return SimT1Check::badEdc;
        }
    } else if (frame[covered] != SimT1Lrc(frame.data(), covered)) {
        return SimT1Check::badEdc;
    }
    // The caller's block is written only after every check has passed.
    block->nad = frame[0];
    block->pcb = frame[1];
    block->inf.assign(frame.begin() + kPrologue, frame.begin() + covered);
    return SimT1Check::good;
}
