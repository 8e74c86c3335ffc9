// Reading command lines: hexadecimal digits taken in pairs, whatever separators stand between them.
#include "hex_digits.h"
#include "script_reader.h"

size_t ParseHexLine(const TCHAR* line, BYTE* bytes, size_t capacity) {
    size_t stored = 0;
    int highNibble = -1;  // the first digit of a pair, while the second is awaited
    for (const TCHAR* c = line; *c != 0 && stored < capacity; c++) {
        int value = HexDigitValue(*c);
        if (value < 0) {
            continue;
        }
        if (highNibble < 0) {
            highNibble = value;
            continue;
        }
        bytes[stored++] = static_cast<BYTE>(highNibble << 4 | value);
        highNibble = -1;
    }
    return stored;
}

size_t CountPatternChars(const TCHAR* line) {
    size_t count = 0;
    for (const TCHAR* c = line; *c != 0; c++) {
        if (HexDigitValue(*c) >= 0 || IsPatternDigit(*c)) {
            count++;
        }
    }
    return count;
}
