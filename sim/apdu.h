// ISO 7816-4 command APDUs in their four cases, short and extended.
#pragma once

#include <vector>

#include "windows.h"

struct SimApdu {
    BYTE cla = 0;
    BYTE ins = 0;
    BYTE p1 = 0;
    BYTE p2 = 0;
    std::vector<BYTE> data;  // Nc bytes
    DWORD ne = 0;            // 0 when Le is absent; Le 00 means 256, extended 0000 means 65536
    bool extended = false;
};

constexpr DWORD kSimShortMaxNe = 256;
constexpr DWORD kSimExtendedMaxNe = 65536;

// False for bytes that fit none of the cases (too short, Lc disagreeing with the length).
bool SimParseApdu(const std::vector<BYTE>& bytes, SimApdu* apdu);
