// ISO 7816-3 T=1 blocks: prologue (NAD, PCB, LEN), information field, epilogue (LRC, or a
// two-byte CRC sent most significant byte first). Shared by the card's side of T=1 and by the
// reader model that runs T=1 itself at the APDU levels.
#pragma once

#include <vector>

#include "windows.h"

constexpr size_t kSimT1MaxInf = 254;
constexpr BYTE kSimT1RBlock = 0x80;
constexpr BYTE kSimT1SBlock = 0xC0;
constexpr BYTE kSimT1SResponse = 0x20;  // added to an S(request) PCB for its response
constexpr BYTE kSimT1Resynch = 0xC0;
constexpr BYTE kSimT1Ifs = 0xC1;
constexpr BYTE kSimT1Abort = 0xC2;
constexpr BYTE kSimT1Wtx = 0xC3;
constexpr BYTE kSimT1VppError = 0xE4;
constexpr BYTE kSimT1EdcError = 1;    // R-block error codes
constexpr BYTE kSimT1OtherError = 2;

struct SimT1Block {
    BYTE nad = 0;
    BYTE pcb = 0;
    std::vector<BYTE> inf;
};

enum class SimT1Check { good, badLength, badEdc };

inline bool SimT1IsIBlock(BYTE pcb) {
    return (pcb & 0x80) == 0;
}
inline bool SimT1IsRBlock(BYTE pcb) {
    return (pcb & 0xC0) == kSimT1RBlock;
}
inline bool SimT1IsSBlock(BYTE pcb) {
    return (pcb & 0xC0) == kSimT1SBlock;
}
inline BYTE SimT1SequenceOfI(BYTE pcb) {
    return (pcb >> 6) & 1;
}
inline bool SimT1More(BYTE pcb) {
    return (pcb & 0x20) != 0;
}
inline BYTE SimT1SequenceOfR(BYTE pcb) {
    return (pcb >> 4) & 1;
}
inline BYTE SimT1IPcb(BYTE sequence, bool more) {
    return static_cast<BYTE>((sequence << 6) | (more ? 0x20 : 0));
}
inline BYTE SimT1RPcb(BYTE sequence, BYTE error) {
    return static_cast<BYTE>(kSimT1RBlock | (sequence << 4) | error);
}

// The CRC that this system's cards and readers put in T=1 epilogues: 16 bits, reflected
// polynomial 0xA001, initial value 0, no final XOR.
WORD SimT1Crc(const BYTE* bytes, size_t count);
BYTE SimT1Lrc(const BYTE* bytes, size_t count);

// The block as it goes on the line (before any convention conversion). INF beyond 255 bytes
// cannot be expressed and is cut; callers keep to kSimT1MaxInf.
std::vector<BYTE> SimT1Frame(const SimT1Block& block, bool crc);
// Checks length and epilogue; fills `block` only for a good frame.
SimT1Check SimT1Parse(const std::vector<BYTE>& frame, bool crc, SimT1Block* block);
