// ISO 7816-3 ATR structure: TS, T0, then groups of interface bytes TAi TBi TCi TDi announced by
// the high nibble of T0 and of each TD, the historical bytes, and TCK when a protocol other than
// T=0 is offered.
#include "atr_reading.h"

#include "line_convention.h"

namespace {

constexpr BYTE kTaPresent = 0x10;
constexpr BYTE kTbPresent = 0x20;
constexpr BYTE kTcPresent = 0x40;
constexpr BYTE kTdPresent = 0x80;
constexpr BYTE kT1 = 1;
constexpr BYTE kGlobalProtocol = 15;  // TD naming T=15 announces global bytes, not a protocol

struct Group {
    int ta = -1;
    int tb = -1;
    int tc = -1;
    int td = -1;
};

// Walks the interface bytes; groups[0] is group 1.
std::vector<Group> InterfaceGroups(const std::vector<BYTE>& atr) {
    std::vector<Group> groups;
    size_t next = 2;
    BYTE indicator = atr.size() > 1 ? atr[1] : 0;
    for (bool more = atr.size() > 1; more;) {
        Group group;
        int* fields[] = {&group.ta, &group.tb, &group.tc, &group.td};
        const BYTE bits[] = {kTaPresent, kTbPresent, kTcPresent, kTdPresent};
        for (int i = 0; i < 4; ++i) {
            if ((indicator & bits[i]) != 0 && next < atr.size()) {
                *fields[i] = atr[next++];
            }
        }
        groups.push_back(group);
        more = group.td >= 0;
        indicator = static_cast<BYTE>(group.td >= 0 ? group.td : 0);
    }
    return groups;
}

void ReadT1Parameters(const std::vector<Group>& groups, SimAtrReading* reading) {
    // The T=1 bytes are the group after the first TDi (i >= 2) that names T=1.
    for (size_t i = 1; i + 1 < groups.size(); ++i) {
        if (groups[i].td >= 0 && (groups[i].td & 0x0F) == kT1) {
            const Group& t1 = groups[i + 1];
            if (t1.ta > 0) {
                reading->ifsc = static_cast<BYTE>(t1.ta);
            }
            reading->crc = t1.tc >= 0 && (t1.tc & 1) != 0;
            return;
        }
    }
}

}  // namespace

SimAtrReading SimReadAtr(const std::vector<BYTE>& atr) {
    SimAtrReading reading;
    std::vector<BYTE> direct = atr;
    if (!atr.empty() && atr[0] == kSimInverseConventionLine) {
        direct = SimLineBytes(atr, true);
    }
    reading.inverse = !direct.empty() && direct[0] == kSimInverseConvention;
    const std::vector<Group> groups = InterfaceGroups(direct);
    WORD named = 0;
    for (const Group& group : groups) {
        if (group.td >= 0 && (group.td & 0x0F) != kGlobalProtocol) {
            named |= static_cast<WORD>(1u << (group.td & 0x0F));
        }
    }
    if (named != 0) {
        reading.offeredProtocols = named;
    }
    if (!groups.empty() && groups[0].td >= 0) {
        reading.defaultProtocol = groups[0].td & 0x0F;
    }
    if (groups.size() > 1 && groups[1].ta >= 0) {
        reading.specific = true;
        reading.defaultProtocol = groups[1].ta & 0x0F;
    }
    ReadT1Parameters(groups, &reading);
    return reading;
}

std::vector<BYTE> SimAtrWithCheck(std::vector<BYTE> atr) {
    BYTE check = 0;
    for (size_t i = 1; i < atr.size(); ++i) {
        check ^= atr[i];
    }
    atr.push_back(check);
    return atr;
}
