// The inverse convention of ISO 7816-3: a low level on the line is a 1 and the most significant
// bit comes first, so the TS character 0x3F of an inverse-convention card reads 0x03 in direct
// convention.
#include "line_convention.h"

BYTE SimInvertByte(BYTE value) {
    BYTE reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if ((value & (1u << bit)) != 0) {
            reversed |= static_cast<BYTE>(0x80u >> bit);
        }
    }
    return static_cast<BYTE>(~reversed);
}

std::vector<BYTE> SimLineBytes(const std::vector<BYTE>& bytes, bool inverse) {
    if (!inverse) {
        return bytes;
    }
    std::vector<BYTE> converted;
    converted.reserve(bytes.size());
    for (BYTE value : bytes) {
        converted.push_back(SimInvertByte(value));
    }
    return converted;
}
