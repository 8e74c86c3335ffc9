// Character classes of the script format. Only ASCII characters have a meaning; every other
// character, whatever its value, is a separator.
#pragma once

#include "tchar_map.h"

// The value 0 to 15 of a hexadecimal digit, or -1 for any other character.
inline int HexDigitValue(TCHAR c) {
    if (c >= TEXT('0') && c <= TEXT('9')) {
        return c - TEXT('0');
    }
    if (c >= TEXT('A') && c <= TEXT('F')) {
        return c - TEXT('A') + 10;
    }
    if (c >= TEXT('a') && c <= TEXT('f')) {
        return c - TEXT('a') + 10;
    }
    return -1;
}

// X and x stand for a wildcard nibble in an expected response.
inline bool IsPatternDigit(TCHAR c) {
    return c == TEXT('X') || c == TEXT('x');
}
