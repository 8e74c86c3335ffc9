// The epilogue of a T=1 block: the longitudinal redundancy check (one byte) or the CRC (two
// bytes, most significant first) over the prologue and the information field.
#include "t1.h"

#include <cstring>

namespace {

const USHORT CRC_REFLECTED_POLYNOMIAL = 0xA001;
const DWORD CRC_TABLE_SIZE = 256;

struct CrcTable {
    USHORT entries[CRC_TABLE_SIZE];
};

// One entry per byte value: the CRC register after shifting that byte through it bit by bit.
constexpr CrcTable MakeCrcTable() {
    CrcTable table{};
    for (DWORD value = 0; value < CRC_TABLE_SIZE; ++value) {
        USHORT crc = static_cast<USHORT>(value);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<USHORT>((crc >> 1) ^ CRC_REFLECTED_POLYNOMIAL)
                            : static_cast<USHORT>(crc >> 1);
        }
        table.entries[value] = crc;
    }
    return table;
}

constexpr CrcTable crcTable = MakeCrcTable();

// The exclusive-or of all bytes, eight at a time: the bytes of a word fold into one whatever the
// processor's byte order.
UCHAR T1Lrc(const UCHAR* bytes, DWORD count) {
    unsigned long long folded = 0;
    DWORD i = 0;
    for (; count - i >= sizeof folded; i += sizeof folded) {
        unsigned long long word;
        memcpy(&word, bytes + i, sizeof word);
        folded ^= word;
    }
    folded ^= folded >> 32;
    folded ^= folded >> 16;
    folded ^= folded >> 8;
    UCHAR lrc = static_cast<UCHAR>(folded);
    for (; i < count; ++i) {
        lrc ^= bytes[i];
    }
    return lrc;
}

}  // namespace

USHORT T1Crc(const UCHAR* bytes, DWORD count) {
    USHORT crc = 0;
    for (DWORD i = 0; i < count; ++i) {
        crc = static_cast<USHORT>((crc >> 8) ^ crcTable.entries[(crc ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

BOOL T1Epilogue(PUCHAR block, UCHAR edc, BOOL verify) {
    const DWORD covered = T1_PROLOGUE_SIZE + block[2];
    PUCHAR epilogue = block + covered;
    if (edc & T1_EDC_CRC) {
        const USHORT crc = T1Crc(block, covered);
        const UCHAR high = static_cast<UCHAR>(crc >> 8);
        const UCHAR low = static_cast<UCHAR>(crc & 0xFF);
        if (verify) {
            return epilogue[0] == high && epilogue[1] == low;
        }
        epilogue[0] = high;
        epilogue[1] = low;
        return TRUE;
    }
    const UCHAR lrc = T1Lrc(block, covered);
    if (verify) {
        return epilogue[0] == lrc;
    }
    epilogue[0] = lrc;
    return TRUE;
}
