// How bytes look on the ISO 7816-3 I/O line: in the direct convention as they are, in the inverse
// convention with the bit order reversed and every bit complemented. The conversion is its own
// inverse, so the same call encodes for the line and decodes from it.
#pragma once

#include <vector>

#include "windows.h"

BYTE SimInvertByte(BYTE value);
// The bytes as the other convention sees them; unchanged when `inverse` is false.
std::vector<BYTE> SimLineBytes(const std::vector<BYTE>& bytes, bool inverse);
