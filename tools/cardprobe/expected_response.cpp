// Comparing a response with its expected pattern: exact bytes must be equal, XX matches any byte,
// and the response must have as many bytes as the pattern.
#include "hex_digits.h"
#include "script_reader.h"

int MatchExpected(const TCHAR* line, const BYTE* received, size_t receivedLength) {
    _tprintf(TEXT("Expected:\n"));
    bool matches = true;
    size_t patternBytes = 0;  // completed pairs, which is also the position in the received bytes
    bool pairOpen = false;
    int highNibble = 0;
    for (const TCHAR* c = line; *c != 0; c++) {
        int value = HexDigitValue(*c);
        bool wildcard = IsPatternDigit(*c);
        if (value < 0 && !wildcard) {
            continue;
        }
        if (!pairOpen) {
            highNibble = wildcard ? 0 : value;  // a wildcard high nibble only matters before a digit
            pairOpen = true;
            continue;
        }
        pairOpen = false;
        bool haveReceived = patternBytes < receivedLength;
        if (wildcard) {
            DumpWildcard(patternBytes);
            matches = matches && haveReceived;
        } else {
            BYTE expected = static_cast<BYTE>(highNibble << 4 | value);
            DumpByte(expected, patternBytes);
            matches = matches && haveReceived && received[patternBytes] == expected;
        }
        patternBytes++;
    }
    _tprintf(TEXT("\n"));
    if (patternBytes != receivedLength) {
        matches = false;
    }
    return matches ? 0 : -1;
}
