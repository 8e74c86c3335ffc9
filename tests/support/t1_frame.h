// T=1 blocks as the tests expect them on the line, built from their parts with epilogues computed
// bit by bit: an oracle of its own, sharing nothing with the driver's block builder or CRC table.
#pragma once

#include <vector>

enum class Edc { Lrc, Crc };

// XOR of the bytes.
unsigned char ReferenceLrc(const std::vector<unsigned char>& bytes);
// CRC-16 with the reflected polynomial 0xA001, initial value 0, computed bit by bit.
unsigned short ReferenceCrc(const std::vector<unsigned char>& bytes);
// A whole block: NAD, PCB, LEN, INF and the epilogue (one LRC byte, or two CRC bytes most
// significant first).
std::vector<unsigned char> T1Block(unsigned char nad, unsigned char pcb, const std::vector<unsigned char>& inf = {},
                                   Edc edc = Edc::Lrc);
