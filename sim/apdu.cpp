// Case 1: CLA INS P1 P2. Case 2S: + Le. Case 3S: + Lc data. Case 4S: + Lc data Le.
// Extended forms start the body with 00: case 2E 00 Le Le, case 3E 00 Lc Lc data, case 4E
// 00 Lc Lc data Le Le.
#include "apdu.h"

namespace {

constexpr size_t kHeader = 4;

DWORD ShortNe(BYTE le) {
    return le == 0 ? kSimShortMaxNe : le;
}

DWORD ExtendedNe(BYTE high, BYTE low) {
    const DWORD le = (static_cast<DWORD>(high) << 8) | low;
    return le == 0 ? kSimExtendedMaxNe : le;
}

bool ParseExtendedBody(const std::vector<BYTE>& bytes, SimApdu* apdu) {
    const size_t body = bytes.size() - kHeader;
    apdu->extended = true;
    if (body == 3) {
        apdu->ne = ExtendedNe(bytes[5], bytes[6]);
        return true;
    }
    const size_t lc = (static_cast<size_t>(bytes[5]) << 8) | bytes[6];
    if (lc == 0 || (body != 3 + lc && body != 5 + lc)) {
        return false;
    }
    apdu->data.assign(bytes.begin() + 7, bytes.begin() + 7 + lc);
    if (body == 5 + lc) {
        apdu->ne = ExtendedNe(bytes[7 + lc], bytes[8 + lc]);
    }
    return true;
}

}  // namespace

bool SimParseApdu(const std::vector<BYTE>& bytes, SimApdu* apdu) {
    if (bytes.size() < kHeader) {
        return false;
    }
    *apdu = SimApdu();
    apdu->cla = bytes[0];
    apdu->ins = bytes[1];
    apdu->p1 = bytes[2];
    apdu->p2 = bytes[3];
    const size_t body = bytes.size() - kHeader;
    if (body == 0) {
        return true;
    }
    if (body == 1) {
        apdu->ne = ShortNe(bytes[4]);
        return true;
    }
    if (bytes[4] == 0) {
        return body >= 3 && ParseExtendedBody(bytes, apdu);
    }
    const size_t lc = bytes[4];
    if (body != 1 + lc && body != 2 + lc) {
        return false;
    }
    apdu->data.assign(bytes.begin() + 5, bytes.begin() + 5 + lc);
    if (body == 2 + lc) {
        apdu->ne = ShortNe(bytes.back());
    }
    return true;
}
