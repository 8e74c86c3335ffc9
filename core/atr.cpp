// ATR evaluation (ISO 7816-3): checks the Answer-to-Reset, walks its interface bytes and derives
// the card capabilities, the rate to propose in a PPS, and whether the card is negotiable or
// specific.
// The timing results are unsigned 32-bit values. The etu and the T=1 block waiting time are formed
// in 64 bits: Fi x denominator x 10^6 passes 2^32 as soon as Fi x denominator exceeds 4294 (Fi 372
// with D 1/16), and 2^BWI x 10^6 does from BWI 13 on, which ISO 7816-3 reserves but a card may
// still send. A time beyond 32 bits is held at the longest one a DWORD says.
#include "atr.h"

#include <string.h>

// ISO 7816-3 table of Fi and fmax by FI, except row 0: (1, 9600) instead of ISO's (372, 4 MHz),
// so that FI 0 admits only a reader clock of at most 9 kHz.
const ClockRateRow clockRateTable[CONVERSION_TABLE_ROWS] = {
    {1, 9600},        {372, 5000000},  {558, 6000000},   {744, 8000000},
    {1116, 12000000}, {1488, 16000000}, {1860, 20000000}, {0, 0},
    {0, 0},           {512, 5000000},  {768, 7500000},   {1024, 10000000},
    {1536, 15000000}, {2048, 20000000}, {0, 0},           {0, 0},
};

// ISO 7816-3 table of D by DI, as numerator / denominator.
const BitRateRow bitRateTable[CONVERSION_TABLE_ROWS] = {
    {0, 0},  {1, 1},  {2, 1},  {4, 1},  {8, 1},  {16, 1}, {32, 1}, {0, 0},
    {12, 1}, {20, 1}, {1, 2},  {1, 4},  {1, 8},  {1, 16}, {1, 32}, {1, 64},
};

// Data rates (bit/s) a reader is taken to run until its backend installs a list of its own. The
// first entry, the ISO default rate, stands out of the ascending order of the rest.
const DWORD builtInDataRates[BUILT_IN_DATA_RATE_COUNT] = {
    9600,   1950,   2150,   2600,   2690,   3580,   3910,   4300,   5210,   5380,
    7170,   7810,   8600,   10420,  10750,  14340,  15630,  17200,  19200,  20830,
    21510,  23440,  25810,  28670,  31250,  32260,  34410,  38400,  39060,  41670,
    43010,  46880,  52080,  53760,  57350,  57600,  62500,  64520,  68820,  71680,
    78130,  83330,  86020,  93750,  104170, 107530, 114700, 115200, 125000, 129030,
    143370, 156250, 166670, 172040, 215050, 229390, 250000, 344090,
};

namespace {

const UCHAR TS_DIRECT = 0x3B;
const UCHAR TS_INVERSE_DECODED = 0x3F;  // inverse convention, already decoded by the reader
const UCHAR TS_INVERSE_RAW = 0x03;      // inverse convention as it reads in direct convention
const DWORD MIN_ATR_LENGTH = 2;         // TS and T0
const DWORD FIRST_INTERFACE_BYTE = 2;

const DWORD INTERFACE_GROUPS = 4;
const DWORD GROUP_SLOTS = INTERFACE_GROUPS + 1;  // indexed by group number; slot 0 unused
const UCHAR Y_TA = 0x10;
const UCHAR Y_TB = 0x20;
const UCHAR Y_TC = 0x40;
const UCHAR Y_TD = 0x80;
const UCHAR HIGH_NIBBLE = 0xF0;
const UCHAR LOW_NIBBLE = 0x0F;

// Values an interface byte has when the ATR leaves it out.
const UCHAR DEFAULT_TA1 = 0x11;  // Fi 372, D 1
const UCHAR DEFAULT_TB1 = 0x25;  // II 0, PI1 5
const UCHAR DEFAULT_TC2 = 10;    // T=0 waiting integer

const UCHAR PROTOCOL_T0_NUMBER = 0;
const UCHAR PROTOCOL_T1_NUMBER = 1;

const UCHAR PROGRAMMING_CURRENT_SHIFT = 6;
const UCHAR PROGRAMMING_VOLTAGE_MASK = 0x1F;
const UCHAR PROGRAMMING_VOLTAGE_SCALE = 10;
const UCHAR NO_EXTRA_GUARD_TIME = 255;  // N = 255: minimal character spacing, not extra time

const DWORD MICROSECONDS_PER_SECOND = 1000000;
const DWORD HZ_PER_KHZ = 1000;
const DWORD DEFAULT_CLOCK_HZ = 3571200;  // when the reader states no default clock
const DWORD RATE_TOLERANCE_LOW = 99;      // a rate matches within 1 %, bounds excluded
const DWORD RATE_TOLERANCE_HIGH = 101;
const DWORD PERCENT = 100;
const UCHAR PTS_TYPE_DEFAULT = 0;

const DWORD T0_WAITING_FACTOR = 960;
const UCHAR T0_SCALED_DI_MAX = 5;  // DI up to 5 multiplies the waiting time, above divides it
const UCHAR T1_DEFAULT_IFSC = 32;
const UCHAR T1_DEFAULT_CWI = 13;
const UCHAR T1_DEFAULT_BWI = 4;
const UCHAR T1_EDC_CRC = 0x01;
const DWORD T1_CHARACTER_EXTRA_ETU = 11;
const DWORD T1_BWT_DIVISOR = 10;  // BWT counts 2^BWI tenths of a second

const unsigned long long LONGEST_TIME = 0xFFFFFFFFull;

// The interface bytes gathered by the walk, by group number (1 to 4).
struct AtrWalk {
    UCHAR ta[GROUP_SLOTS];
    UCHAR tb[GROUP_SLOTS];
    UCHAR tc[GROUP_SLOTS];
    bool tdPresent[GROUP_SLOTS];
    UCHAR tdProtocol[GROUP_SLOTS];
    bool ta2Present;
    DWORD protocolSet;  // bit n set when some TD byte names protocol n
    DWORD protocolCount;
    DWORD position;   // index in the ATR of the next byte to take
    DWORD remaining;  // bytes after T0 not yet accounted for; wraps when the ATR is short
};

DWORD ProtocolBit(UCHAR protocolNumber) { return DWORD(1) << protocolNumber; }

// A time in µs worked out in 64 bits, as the 32-bit value the card capabilities hold.
DWORD HeldTime(unsigned long long microseconds) {
    return DWORD(microseconds < LONGEST_TIME ? microseconds : LONGEST_TIME);
}

UCHAR ReverseBits(UCHAR value) {
    UCHAR reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        reversed = UCHAR((reversed << 1) | ((value >> bit) & 1));
    }
    return reversed;
}

// TS. A raw inverse-convention ATR is decoded in place.
NTSTATUS CheckInitialCharacter(CardCapabilities& caps) {
    // A length beyond the ATR buffer cannot come from a card; never touch bytes past it.
    if (caps.atrLength < MIN_ATR_LENGTH || caps.atrLength > MAX_ATR_LENGTH) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    UCHAR ts = caps.atr[0];
    if (ts == TS_DIRECT || ts == TS_INVERSE_DECODED) {
        return STATUS_SUCCESS;
    }
    if (ts != TS_INVERSE_RAW) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    caps.inverseConvention = 1;
    InvertConvention(caps.atr, caps.atrLength);
    return STATUS_SUCCESS;
}

// XOR of T0 to the end; 0 when a present TCK is right.
UCHAR CheckValue(const CardCapabilities& caps) {
    UCHAR value = 0;
    for (DWORD index = 1; index < caps.atrLength; ++index) {
        value ^= caps.atr[index];
    }
    return value;
}

// Takes the next ATR byte. A byte the ATR does not have reads as 0; such an ATR is refused by
// the structure check anyway, because `remaining` has then wrapped.
UCHAR TakeByte(const CardCapabilities& caps, AtrWalk& walk) {
    UCHAR value = walk.position < caps.atrLength ? caps.atr[walk.position] : 0;
    walk.position++;
    walk.remaining--;
    return value;
}

void NoteProtocol(AtrWalk& walk, DWORD group, UCHAR protocolNumber) {
    walk.tdPresent[group] = true;
    walk.tdProtocol[group] = protocolNumber;
    if ((walk.protocolSet & ProtocolBit(protocolNumber)) == 0) {
        walk.protocolSet |= ProtocolBit(protocolNumber);
        walk.protocolCount++;
    }
}

// Defaults, then TA1..TD4 in order. Bytes after TD4 are left to the historical part.
void WalkInterfaceBytes(const CardCapabilities& caps, AtrWalk& walk) {
    memset(&walk, 0, sizeof(walk));
    walk.ta[1] = DEFAULT_TA1;
    walk.tb[1] = DEFAULT_TB1;
    walk.tc[2] = DEFAULT_TC2;
    walk.position = FIRST_INTERFACE_BYTE;
    walk.remaining = caps.atrLength - MIN_ATR_LENGTH;

    UCHAR y = caps.atr[1] & HIGH_NIBBLE;
    for (DWORD group = 1; group <= INTERFACE_GROUPS; ++group) {
        if (y & Y_TA) {
            walk.ta[group] = TakeByte(caps, walk);
            if (group == 2) walk.ta2Present = true;
        }
        if (y & Y_TB) walk.tb[group] = TakeByte(caps, walk);
        if (y & Y_TC) walk.tc[group] = TakeByte(caps, walk);
        if ((y & Y_TD) == 0) break;
        UCHAR td = TakeByte(caps, walk);
        NoteProtocol(walk, group, td & LOW_NIBBLE);
        y = td & HIGH_NIBBLE;
    }
}

// A TCK is present whenever a protocol other than T=0 is named, and what is left after
// the interface bytes (and TCK) must be exactly the K historical bytes.
bool StructureIsValid(const AtrWalk& walk, UCHAR checkValue, DWORD historicalLength) {
    DWORD remaining = walk.remaining;
    if (walk.protocolSet & ~ProtocolBit(PROTOCOL_T0_NUMBER)) {
        remaining--;
        if (checkValue != 0) return false;
    }
    return remaining == historicalLength;
}

// FI, DI, programming current and voltage, extra guard time.
void TakeGlobalBytes(CardCapabilities& caps, const AtrWalk& walk) {
    caps.fl = walk.ta[1] >> 4;
    caps.dl = walk.ta[1] & LOW_NIBBLE;
    caps.ii = walk.tb[1] >> PROGRAMMING_CURRENT_SHIFT;
    UCHAR pi1 = walk.tb[1] & PROGRAMMING_VOLTAGE_MASK;
    caps.programmingVoltage = walk.tb[2] != 0 ? walk.tb[2] : UCHAR(pi1 * PROGRAMMING_VOLTAGE_SCALE);
    caps.extraGuardTime = walk.tc[1];
}

bool IsEmpty(const ValueList& list) { return list.list == NULL || list.count == 0; }

// An empty reader list stands for the reader's default and maximum value, which lie side by side.
void FillEmptyLists(ReaderCapabilities& reader) {
    if (IsEmpty(reader.clockFrequencies)) {
        reader.clockFrequencies.list = &reader.defaultClock;
        reader.clockFrequencies.count = 2;
    }
    if (IsEmpty(reader.dataRates)) {
        reader.dataRates.list = &reader.defaultDataRate;
        reader.dataRates.count = 2;
    }
}

// The largest clock (kHz) of the list that does not exceed the limit; 0 if none.
DWORD LargestClockWithin(const ValueList& clocks, DWORD limitKhz) {
    DWORD best = 0;
    for (DWORD index = 0; index < clocks.count; ++index) {
        DWORD clock = clocks.list[index];
        if (clock <= limitKhz && clock > best) best = clock;
    }
    return best;
}

// The first rate of the list within 1 % of `rate`; 0 if none.
DWORD RateNear(const ValueList& rates, DWORD rate) {
    for (DWORD index = 0; index < rates.count; ++index) {
        DWORD candidate = rates.list[index];
        if (candidate * RATE_TOLERANCE_LOW < rate * PERCENT &&
            rate * PERCENT < candidate * RATE_TOLERANCE_HIGH) {
            return candidate;
        }
    }
    return 0;
}

// Lowers a DI index to the next row below that is not reserved.
UCHAR LowerDl(UCHAR dl) {
    do {
        dl--;
    } while (dl > 0 && bitRateTable[dl].numerator == 0);
    return dl;
}

// Lowers an FI index to the next row below that is not reserved.
UCHAR LowerFl(UCHAR fl) {
    do {
        fl--;
    } while (fl > 0 && clockRateTable[fl].fi == 0);
    return fl;
}

// The reader rate for a D index at clock f, bit/s.
DWORD RateAt(UCHAR ptsFl, UCHAR ptsDl, DWORD clockHz) {
    return bitRateTable[ptsDl].numerator * clockHz /
           (bitRateTable[ptsDl].denominator * clockRateTable[ptsFl].fi);
}

void ChooseDefaultRate(CardCapabilities& caps, const ReaderCapabilities& reader, DWORD& clockHz) {
    caps.ptsFl = 1;
    caps.ptsDl = 1;
    caps.ptsDataRate = reader.defaultDataRate;
    caps.ptsClock = reader.defaultClock;
    clockHz = reader.defaultClock != 0 ? reader.defaultClock * HZ_PER_KHZ : DEFAULT_CLOCK_HZ;
}

// The card's own rate, or the nearest one below it that both the reader's clock list and its
// data-rate list can run; from FI 1 with D 1 the reader's defaults always do.
NTSTATUS ChooseCardRate(CardCapabilities& caps, const ReaderCapabilities& reader, DWORD& clockHz) {
    caps.ptsFl = caps.fl;
    for (;;) {
        caps.ptsClock = LargestClockWithin(reader.clockFrequencies,
                                           clockRateTable[caps.ptsFl].fmax / HZ_PER_KHZ);
        clockHz = caps.ptsClock * HZ_PER_KHZ;
        caps.ptsDataRate = 0;
        if (clockHz == 0) return STATUS_INVALID_PARAMETER;

        caps.ptsDl = caps.dl;
        while (caps.ptsDl > 1) {
            caps.ptsDataRate = RateNear(reader.dataRates, RateAt(caps.ptsFl, caps.ptsDl, clockHz));
            if (caps.ptsDataRate != 0) break;
            caps.ptsDl = LowerDl(caps.ptsDl);
        }
        if (caps.ptsFl == 1 && caps.ptsDl == 1) {
            caps.ptsDataRate = reader.defaultDataRate;
            caps.ptsClock = reader.defaultClock;
            return STATUS_SUCCESS;
        }
        if (caps.ptsDataRate != 0) return STATUS_SUCCESS;
        if (caps.ptsFl == 0) return STATUS_INVALID_PARAMETER;
        caps.ptsFl = LowerFl(caps.ptsFl);
    }
}

// Gives the PPS proposal and the clock f (Hz) that the timing is based on.
NTSTATUS ChooseRate(ReaderContext* context, DWORD& clockHz) {
    CardCapabilities& caps = context->cardCaps;
    ReaderCapabilities& reader = context->readerCaps;
    FillEmptyLists(reader);
    if (caps.ptsType == PTS_TYPE_DEFAULT) {
        ChooseDefaultRate(caps, reader, clockHz);
        return STATUS_SUCCESS;
    }
    return ChooseCardRate(caps, reader, clockHz);
}

// The elementary time unit, µs. A default clock whose Hz value wraps to 0 leaves no usable rate
// rather than a division by zero.
NTSTATUS ComputeEtu(CardCapabilities& caps, DWORD clockHz) {
    const ClockRateRow& clock = clockRateTable[caps.ptsFl];
    const BitRateRow& bitRate = bitRateTable[caps.ptsDl];
    const unsigned long long divisor = (unsigned long long)bitRate.numerator * clockHz;
    if (divisor == 0) return STATUS_INVALID_PARAMETER;
    const unsigned long long dividend =
        (unsigned long long)clock.fi * bitRate.denominator * MICROSECONDS_PER_SECOND;
    caps.etu = HeldTime(dividend / divisor + 1);
    return STATUS_SUCCESS;
}

// The extra guard time N in µs; N = 255 means minimal spacing, not extra time.
void ComputeGuardTime(CardCapabilities& caps) {
    caps.guardTime = 0;
    if (caps.extraGuardTime != 0 && caps.extraGuardTime != NO_EXTRA_GUARD_TIME) {
        caps.guardTime = caps.extraGuardTime * caps.etu;
    }
}

// TA2 names the specific mode; a card with one protocol and the default rate has
// nothing to negotiate.
DWORD CardMode(const CardCapabilities& caps, const AtrWalk& walk) {
    if (walk.ta2Present) return SCARD_SPECIFIC;
    if (walk.protocolCount <= 1 && caps.fl == 1 && caps.dl == 1) return SCARD_SPECIFIC;
    return SCARD_NEGOTIABLE;
}

// T=0 is offered unless TD1 names another protocol; the work waiting time scales with D.
void TakeT0Parameters(CardCapabilities& caps, const AtrWalk& walk) {
    if (walk.tdPresent[1] && walk.tdProtocol[1] != PROTOCOL_T0_NUMBER) return;
    caps.offeredProtocols |= SCARD_PROTOCOL_T0;
    caps.waitingInteger = walk.tc[2];
    // ptsDl is at least 1: a reserved DI is refused before the rate choice, which stops at 1.
    DWORD scale = DWORD(1) << (caps.ptsDl - 1);
    DWORD unscaled = caps.waitingInteger * caps.etu * T0_WAITING_FACTOR;
    caps.waitingTime = (caps.ptsDl <= T0_SCALED_DI_MAX ? unscaled * scale : unscaled / scale) + 1;
}

// The group holding the T=1 parameters: the one after the run of TD bytes naming T=1 that
// starts with the first of them; INTERFACE_GROUPS + 1 when no group is left.
DWORD T1ParameterGroup(const AtrWalk& walk) {
    DWORD group = 1;
    while (!(walk.tdPresent[group] && walk.tdProtocol[group] == PROTOCOL_T1_NUMBER)) group++;
    while (group < INTERFACE_GROUPS && walk.tdPresent[group + 1] &&
           walk.tdProtocol[group + 1] == PROTOCOL_T1_NUMBER) {
        group++;
    }
    return group + 1;
}

// T=1 parameters: IFSC, CWI/BWI and the EDC kind, and the waiting times they give.
NTSTATUS TakeT1Parameters(CardCapabilities& caps, const AtrWalk& walk) {
    if ((walk.protocolSet & ProtocolBit(PROTOCOL_T1_NUMBER)) == 0) return STATUS_SUCCESS;
    DWORD group = T1ParameterGroup(walk);
    if (group > INTERFACE_GROUPS) return STATUS_UNRECOGNIZED_MEDIA;

    caps.offeredProtocols |= SCARD_PROTOCOL_T1;
    caps.ifsc = walk.ta[group] != 0 ? walk.ta[group] : T1_DEFAULT_IFSC;
    UCHAR cwi = walk.tb[group] & LOW_NIBBLE;
    UCHAR bwi = walk.tb[group] >> 4;
    caps.cwi = cwi != 0 ? cwi : T1_DEFAULT_CWI;
    caps.bwi = bwi != 0 ? bwi : T1_DEFAULT_BWI;
    caps.edc = walk.tc[group] & T1_EDC_CRC;
    caps.cwt = ((DWORD(1) << caps.cwi) + T1_CHARACTER_EXTRA_ETU) * caps.etu + 1;
    caps.bwt = HeldTime((1ull << caps.bwi) * MICROSECONDS_PER_SECOND / T1_BWT_DIVISOR +
                        (unsigned long long)T1_CHARACTER_EXTRA_ETU * caps.etu + 1);
    return STATUS_SUCCESS;
}

// TA2 names the protocol of a specific-mode card; without TA2 it is the only one offered.
void TakeSpecificProtocol(CardCapabilities& caps, const AtrWalk& walk, DWORD cardState) {
    if (cardState != SCARD_SPECIFIC) return;
    caps.activeProtocol =
        walk.ta2Present ? ProtocolBit(walk.ta[2] & LOW_NIBBLE) : caps.offeredProtocols;
}

// The ATR's structure and the bytes that do not depend on the rate.
NTSTATUS ReadStructure(CardCapabilities& caps, AtrWalk& walk) {
    UCHAR checkValue = CheckValue(caps);
    caps.offeredProtocols = 0;
    caps.historicalLength = caps.atr[1] & LOW_NIBBLE;
    WalkInterfaceBytes(caps, walk);

    if (!StructureIsValid(walk, checkValue, caps.historicalLength)) {
        // Hand the ATR back as the reader delivered it.
        if (caps.inverseConvention == 1) {
            InvertConvention(caps.atr, caps.atrLength);
            caps.inverseConvention = 0;
        }
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    memcpy(caps.historicalBytes, caps.atr + walk.position, caps.historicalLength);
    TakeGlobalBytes(caps, walk);
    if (bitRateTable[caps.dl].numerator == 0 || clockRateTable[caps.fl].fi == 0) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    return STATUS_SUCCESS;
}

}  // namespace

void InvertConvention(PUCHAR bytes, DWORD count) {
    for (DWORD index = 0; index < count; ++index) {
        bytes[index] = UCHAR(~ReverseBits(bytes[index]));
    }
}

NTSTATUS ParseAtr(ReaderContext* context) {
    CardCapabilities& caps = context->cardCaps;
    NTSTATUS status = CheckInitialCharacter(caps);
    if (!NT_SUCCESS(status)) return status;

    AtrWalk walk;
    status = ReadStructure(caps, walk);
    if (!NT_SUCCESS(status)) return status;

    DWORD clockHz = 0;
    status = ChooseRate(context, clockHz);
    if (!NT_SUCCESS(status)) return status;
    status = ComputeEtu(caps, clockHz);
    if (!NT_SUCCESS(status)) return status;
    ComputeGuardTime(caps);

    DWORD cardState = CardMode(caps, walk);
    context->readerCaps.cardState = cardState;
    TakeT0Parameters(caps, walk);
    status = TakeT1Parameters(caps, walk);
    if (!NT_SUCCESS(status)) return status;
    TakeSpecificProtocol(caps, walk, cardState);
    caps.offeredProtocols |= SCARD_PROTOCOL_RAW;
    return STATUS_SUCCESS;
}
