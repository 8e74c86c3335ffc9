// What a card and a reader model read from an ISO 7816-3 Answer-to-Reset: the convention, the
// protocols offered, the protocol in force when no PPS is made, and the T=1 parameters.
#pragma once

#include <vector>

#include "windows.h"

constexpr BYTE kSimDirectConvention = 0x3B;
constexpr BYTE kSimInverseConvention = 0x3F;       // TS as an inverse-convention card means it
constexpr BYTE kSimInverseConventionLine = 0x03;   // the same TS read in direct convention
constexpr BYTE kSimDefaultIfs = 32;

struct SimAtrReading {
    bool inverse = false;
    bool specific = false;        // TA2 present: the card works in one protocol, no PPS
    WORD offeredProtocols = 1;    // bit n set: T=n named by a TD byte; T=0 when there is none
    BYTE defaultProtocol = 0;     // TA2's protocol, else TD1's, else T=0
    BYTE ifsc = kSimDefaultIfs;   // first TA for T=1 (TAi, i > 2)
    bool crc = false;             // first TC for T=1, bit 0
};

// Reads an ATR as a card sends it (TS 0x3B, or 0x03 for the inverse convention) or as its owner
// wrote it (TS 0x3F). Bytes missing at the end simply leave the defaults.
SimAtrReading SimReadAtr(const std::vector<BYTE>& atr);

// The ATR with its check character TCK appended: the XOR of every byte from T0 on.
std::vector<BYTE> SimAtrWithCheck(std::vector<BYTE> atr);
