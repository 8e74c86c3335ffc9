// The dump layout of every byte list the tool prints: two upper-case hexadecimal digits per byte,
// 16 bytes to a line, then one extra line end.
#include "script_reader.h"

// True when the entry at `index` closes a full line of the dump.
static bool EndsDumpLine(size_t index) {
    return index > 0 && (index + 1) % DUMP_BYTES_PER_LINE == 0;
}

void DumpByte(BYTE value, size_t index) {
    _tprintf(EndsDumpLine(index) ? TEXT("%02X\n") : TEXT("%02X "), static_cast<unsigned int>(value));
}

void DumpWildcard(size_t index) {
    _tprintf(EndsDumpLine(index) ? TEXT("XX\n") : TEXT("XX "));
}

void DumpBytes(const BYTE* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        DumpByte(bytes[i], i);
    }
    _tprintf(TEXT("\n"));
}

unsigned long PcscValue(unsigned long long value) {
    return static_cast<unsigned long>(value & 0xFFFFFFFFull);
}
