// The ATR evaluation: what accepted ATRs give, the PPS rate chosen against the reader's clock and
// data-rate lists, what a refused ATR leaves behind, and the inverse convention.
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "atr.h"
#include "platform_test.h"

namespace {

// Runs ParseAtr over tables of ATRs and reader settings and checks what it writes into the
// ReaderContext. A row is prepared in a fixed order: SetUp for a clean context, LoadAtr, the
// reader's lists and ptsType, and for refusals FillWithSentinel, which keeps those inputs and
// overwrites the other card fields. Accepted rows then compare values, while refused rows compare
// the context with a copy taken just before the call. InvertConvention and the built-in rate table
// are tested directly at the end.
typedef std::vector<UCHAR> Bytes;
typedef std::vector<DWORD> Values;

// A CCID reader with a 4 MHz default clock and no clock list, running the built-in data rates.
const DWORD kDefaultClock = 4000;
const DWORD kMaxClock = 8000;
// 4000000 Hz / 372 = 10752.7, cut to a whole number.
const DWORD kDefaultDataRate = 10752;
// The same clock with D 32: 4000000 x 32 / 372 = 344086.
const DWORD kMaxDataRate = 344086;
// The expected times are the whole microseconds plus one: 372 / 4 = 93, so 94.
const DWORD kDefaultEtu = 94;  // Fi 372, D 1 at 4 MHz
const UCHAR kSentinel = 0xA5;
// kSentinel in all four bytes, the value a DWORD field has after the memset in FillWithSentinel.
const DWORD kSentinelWord = 0xA5A5A5A5;

// Owns the context and the vectors its reader lists point into, so those pointers stay valid for
// the whole test.
class AtrTest : public ::testing::Test {
protected:
    // gtest runs this once per test; the table loops call it again for each row, so that nothing a
    // row wrote reaches the next. The zeroed context means ptsType 0 (default rate), no clock list
    // and an ATR not yet decoded from the inverse convention.
    void SetUp() override {
        memset(&context, 0, sizeof(context));
        context.cardCaps.clockRateTable = clockRateTable;
        context.cardCaps.bitRateTable = bitRateTable;
        ReaderCapabilities& reader = context.readerCaps;
        reader.defaultClock = kDefaultClock;
        reader.maxClock = kMaxClock;
        reader.defaultDataRate = kDefaultDataRate;
        reader.maxDataRate = kMaxDataRate;
        reader.dataRates.list = builtInDataRates;
        reader.dataRates.count = BUILT_IN_DATA_RATE_COUNT;
    }

    // `atr` may have at most MAX_ATR_LENGTH bytes, as nothing here checks the copy. Some refused
    // rows replace the length afterwards.
    void LoadAtr(const Bytes& atr) {
        memcpy(context.cardCaps.atr, atr.data(), atr.size());
        context.cardCaps.atrLength = UCHAR(atr.size());
    }

    // The reader's lists, kept alive by the fixture; an empty vector leaves the list empty.
    void UseLists(const Values& clocks, const Values& rates) {
        clockList = clocks;
        rateList = rates;
        context.readerCaps.clockFrequencies.list = clockList.empty() ? NULL : clockList.data();
        context.readerCaps.clockFrequencies.count = UCHAR(clockList.size());
        // Unlike the clocks, an empty `rates` does not clear anything: the built-in list from
        // SetUp stays in use.
        if (!rateList.empty()) {
            context.readerCaps.dataRates.list = rateList.data();
            context.readerCaps.dataRates.count = UCHAR(rateList.size());
        }
    }

    // Card capabilities full of a pattern that no evaluation writes, so that every field a
    // refused ATR must leave alone can be told from one it wrote.
    void FillWithSentinel() {
        // Call this after the ATR, its length and ptsType are set, since those are carried over.
        // The table pointers are put back because the evaluation needs them, and inverseConvention
        // is cleared because the pattern would read as an ATR already decoded.
        CardCapabilities& caps = context.cardCaps;
        UCHAR atr[MAX_ATR_LENGTH];
        // The whole buffer is kept, not just atrLength bytes: some rows put bytes behind the
        // stated end that the evaluation must not use.
        memcpy(atr, caps.atr, sizeof(atr));
        UCHAR atrLength = caps.atrLength;
        UCHAR ptsType = caps.ptsType;
        memset(&caps, kSentinel, sizeof(caps));
        memcpy(caps.atr, atr, sizeof(atr));
        caps.atrLength = atrLength;
        caps.ptsType = ptsType;
        caps.inverseConvention = 0;
        caps.clockRateTable = clockRateTable;
        caps.bitRateTable = bitRateTable;
        // The one reader field that gets the pattern; the lists, clocks and rates are input to the
        // evaluation.
        context.readerCaps.cardState = kSentinelWord;
    }

    // ParseAtr never allocates.
    NTSTATUS Parse() {
        long liveBefore = platform_test::LiveAllocations();
        NTSTATUS status = ParseAtr(&context);
        EXPECT_EQ(liveBefore, platform_test::LiveAllocations());
        return status;
    }

    ReaderContext context;
    Values clockList;
    Values rateList;
};

// What an ATR evaluated at the default rate (ptsType 0, 4 MHz: etu 94 µs) gives.
struct AcceptedCase {
    const char* name;
    Bytes atr;
    DWORD cardState;
    DWORD offeredProtocols;
    // Set only for a card in specific state; a negotiable card has 0 here.
    DWORD activeProtocol;
    UCHAR fl, dl;
    UCHAR ii, programmingVoltage, extraGuardTime;
    DWORD guardTime;
    UCHAR waitingInteger;
    DWORD waitingTime;
    UCHAR ifsc, cwi, bwi, edc;
    DWORD cwt, bwt;
    Bytes historical;
};

const DWORD T0 = SCARD_PROTOCOL_T0;
const DWORD T1 = SCARD_PROTOCOL_T1;
const DWORD RAW = SCARD_PROTOCOL_RAW;
const DWORD SPECIFIC = SCARD_SPECIFIC;
const DWORD NEGOTIABLE = SCARD_NEGOTIABLE;

// With etu 94 the times follow from the integers. T=0 waiting time is 960 x WI x etu + 1, so WI 10
// gives 902401. Character waiting time is (11 + 2^CWI) x etu + 1, so CWI 5 gives 43 x 94 + 1 =
// 4043. Block waiting time is 2^BWI x 100000 + 11 x etu + 1, so BWI 4 gives 1601035. Guard time is
// extra guard time x etu, 2 giving 188. In the BWI rows TB2 also lands in the voltage (0xD5 =
// 213), and TB1 0xDF gives 31 x 10 = 310, which an 8-bit field holds as 54.
const AcceptedCase kAccepted[] = {
    {"no interface bytes", {0x3B, 0x00}, SPECIFIC, RAW | T0, T0, 1, 1, 0, 50, 0, 0, 10, 902401,
     0, 0, 0, 0, 0, 0, {}},
    {"T=1 with its check byte", {0x3B, 0x80, 0x01, 0x81}, SPECIFIC, RAW | T1, T1, 1, 1, 0, 50, 0,
     0, 0, 0, 32, 13, 4, 0, 771083, 1601035, {}},
    {"TA1 0x13, one protocol", {0x3B, 0x10, 0x13}, NEGOTIABLE, RAW | T0, 0, 1, 3, 0, 50, 0, 0, 10,
     902401, 0, 0, 0, 0, 0, 0, {}},
    {"TA2 0x01 makes T=1 specific", {0x3B, 0x90, 0x13, 0x11, 0x01, 0x93}, SPECIFIC, RAW | T1, T1,
     1, 3, 0, 50, 0, 0, 0, 0, 1, 13, 4, 0, 771083, 1601035, {}},
    {"TA2 0x81 still names T=1", {0x3B, 0x90, 0x13, 0x11, 0x81, 0x13}, SPECIFIC, RAW | T1, T1, 1,
     3, 0, 50, 0, 0, 0, 0, 129, 13, 4, 0, 771083, 1601035, {}},
    {"T=0 and T=1, T=1 from group 3", {0x3B, 0x80, 0x80, 0x71, 0xFE, 0x45, 0x01, 0xCB},
     NEGOTIABLE, RAW | T0 | T1, 0, 1, 1, 0, 50, 0, 0, 10, 902401, 254, 5, 4, 1, 4043, 1601035, {}},
    {"TD1 naming T=1 hides T=0", {0x3B, 0x80, 0x81, 0x00, 0x01}, NEGOTIABLE, RAW | T1, 0, 1, 1,
     0, 50, 0, 0, 0, 0, 32, 13, 4, 0, 771083, 1601035, {}},
    {"run of T=1 TD bytes, zero nibbles defaulted", {0x3B, 0x80, 0x81, 0x31, 0x80, 0x00, 0xB0},
     SPECIFIC, RAW | T1, T1, 1, 1, 0, 50, 0, 0, 0, 0, 128, 13, 4, 0, 771083, 1601035, {}},
    // 2^BWI x 10^6 passes 32 bits from BWI 13 on; the block waiting time must not wrap.
    {"BWI 13 block waiting time", {0x3B, 0x80, 0x21, 0xD5, 0x74}, SPECIFIC, RAW | T1, T1, 1, 1, 0,
     213, 0, 0, 0, 0, 32, 5, 13, 0, 4043, 819201035, {}},
    {"BWI 15 block waiting time", {0x3B, 0x80, 0x21, 0xF5, 0x54}, SPECIFIC, RAW | T1, T1, 1, 1, 0,
     245, 0, 0, 0, 0, 32, 5, 15, 0, 4043, 3276801035u, {}},
    {"extra guard time 2", {0x3B, 0x40, 0x02}, SPECIFIC, RAW | T0, T0, 1, 1, 0, 50, 2, 188, 10,
     902401, 0, 0, 0, 0, 0, 0, {}},
    {"extra guard time 255 is none", {0x3B, 0x40, 0xFF}, SPECIFIC, RAW | T0, T0, 1, 1, 0, 50, 255,
     0, 10, 902401, 0, 0, 0, 0, 0, 0, {}},
    {"TB1 0xDF wraps the voltage, TC2 20", {0x3B, 0xE0, 0xDF, 0x00, 0x40, 0x14}, SPECIFIC,
     RAW | T0, T0, 1, 1, 3, 54, 0, 0, 20, 1804801, 0, 0, 0, 0, 0, 0, {}},
    {"TB2 gives the voltage", {0x3B, 0xA0, 0x00, 0x20, 0x77}, SPECIFIC, RAW | T0, T0, 1, 1, 0, 119,
     0, 0, 10, 902401, 0, 0, 0, 0, 0, 0, {}},
    {"five historical bytes", {0x3B, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, SPECIFIC, RAW | T0, T0,
     1, 1, 0, 50, 0, 0, 10, 902401, 0, 0, 0, 0, 0, 0, {0x01, 0x02, 0x03, 0x04, 0x05}},
    {"a byte announced by TD4 is historical", {0x3B, 0x81, 0x80, 0x80, 0x80, 0x10, 0x55},
     SPECIFIC, RAW | T0, T0, 1, 1, 0, 50, 0, 0, 10, 902401, 0, 0, 0, 0, 0, 0, {0x55}},
};

TEST_F(AtrTest, AcceptedAtrsGiveTheirCapabilities) {
    for (const AcceptedCase& row : kAccepted) {
        SCOPED_TRACE(row.name);
        SetUp();
        LoadAtr(row.atr);
        // ASSERT leaves the test at the first refused row, as the fields below would mean nothing;
        // a wrong field only fails its own check and the loop goes on.
        ASSERT_EQ(STATUS_SUCCESS, Parse());
        const CardCapabilities& caps = context.cardCaps;
        EXPECT_EQ(row.cardState, context.readerCaps.cardState);
        EXPECT_EQ(row.offeredProtocols, caps.offeredProtocols);
        EXPECT_EQ(row.activeProtocol, caps.activeProtocol);
        EXPECT_EQ(row.fl, caps.fl);
        EXPECT_EQ(row.dl, caps.dl);
        EXPECT_EQ(row.ii, caps.ii);
        EXPECT_EQ(row.programmingVoltage, caps.programmingVoltage);
        EXPECT_EQ(row.extraGuardTime, caps.extraGuardTime);
        // The same for all rows: at ptsType 0 the timing ignores TA1, even where fl and dl report
        // it.
        EXPECT_EQ(kDefaultEtu, caps.etu);
        EXPECT_EQ(row.guardTime, caps.guardTime);
        EXPECT_EQ(row.waitingInteger, caps.waitingInteger);
        EXPECT_EQ(row.waitingTime, caps.waitingTime);
        EXPECT_EQ(row.ifsc, caps.ifsc);
        EXPECT_EQ(row.cwi, caps.cwi);
        EXPECT_EQ(row.bwi, caps.bwi);
        EXPECT_EQ(row.edc, caps.edc);
        EXPECT_EQ(row.cwt, caps.cwt);
        EXPECT_EQ(row.bwt, caps.bwt);
        EXPECT_EQ(row.historical,
                  Bytes(caps.historicalBytes, caps.historicalBytes + caps.historicalLength));
        EXPECT_EQ(0, caps.inverseConvention);
    }
}

// The PPS proposal for the ATR 3B 10 TA1 (T=0 only), and the timing that follows from it.
struct RateCase {
    const char* name;
    UCHAR ta1;
    Values clocks;  // empty: the reader's empty list
    Values rates;   // empty: the built-in list
    // The indexes chosen, which can be lower than those in TA1 when no listed rate fits.
    UCHAR ptsFl, ptsDl;
    DWORD ptsClock, ptsDataRate;
    DWORD etu, waitingTime;
    UCHAR ptsType;
    DWORD defaultClock;
};

// The wanted rate is clock x D / Fi, cut to a whole number: 4000 kHz, Fi 372 and D 4 give 43010. A
// listed rate matches when it differs by less than 1 % of itself. 1105 kHz with D 2 wants 5940,
// which is exactly 1 % under 6000 and so refused, but within 1 % of 5999. 1146 kHz wants 6161,
// exactly 1 % over 6100 but inside the limit for 6101. For FI 0 the rate 18000 from 9 kHz and D 2
// means an Fi of 1, and an etu of 1000000 / 18000 = 55.6, so 56.
const RateCase kRates[] = {
    {"worked example", 0x13, {4000, 4000}, {}, 1, 3, 4000, 43010, 24, 921601, 1, kDefaultClock},
    {"largest clock within fmax", 0x23, {3000, 7000, 6000, 5000}, {}, 2, 3, 6000, 43010, 24,
     921601, 1, kDefaultClock},
    {"first rate within 1 % in list order", 0x13, {4000}, {43400, 43010}, 1, 3, 4000, 43400, 24,
     921601, 1, kDefaultClock},
    {"DI 8 (D 12) falls to DI 6 (D 32)", 0x18, {4000}, {344090}, 1, 6, 4000, 344090, 3, 901, 1,
     kDefaultClock},
    {"DI 10 (D 1/2) falls to DI 9 (D 20)", 0x1A, {4000}, {215050}, 1, 9, 4000, 215050, 5, 188, 1,
     kDefaultClock},
    {"FI 9 falls past reserved rows to FI 6", 0x93, {4000}, {8600}, 6, 3, 4000, 8600, 117, 4492801,
     1, kDefaultClock},
    {"no rate: reader defaults, timing at the chosen clock", 0x12, {3000}, {1}, 1, 1,
     kDefaultClock, kDefaultDataRate, 125, 1200001, 1, kDefaultClock},
    {"rate exactly 1 % under is no match", 0x12, {1105}, {6000}, 1, 1, kDefaultClock,
     kDefaultDataRate, 337, 3235201, 1, kDefaultClock},
    {"rate just inside 1 % under", 0x12, {1105}, {5999}, 1, 2, 1105, 5999, 169, 3244801, 1,
     kDefaultClock},
    {"rate exactly 1 % over is no match", 0x12, {1146}, {6100}, 1, 1, kDefaultClock,
     kDefaultDataRate, 325, 3120001, 1, kDefaultClock},
    {"rate just inside 1 % over", 0x12, {1146}, {6101}, 1, 2, 1146, 6101, 163, 3129601, 1,
     kDefaultClock},
    {"FI 0 runs a 9 kHz clock", 0x02, {9, 4000}, {18000}, 0, 2, 9, 18000, 56, 1075201, 1,
     kDefaultClock},
    // Fi x denominator x 10^6 passes 32 bits once Fi x denominator exceeds 4294.
    {"Fi 372 with D 1/16 at 4 MHz", 0x1D, {4000, 4000}, {672}, 1, 13, 4000, 672, 1489, 3490, 1,
     kDefaultClock},
    {"FI 13 with D 1/64", 0xDF, {4000}, {30}, 13, 15, 4000, 30, 32769, 19201, 1, kDefaultClock},
    {"default rate ignores TA1", 0x13, {}, {}, 1, 1, kDefaultClock, kDefaultDataRate, 94, 902401, 0,
     kDefaultClock},
    {"default rate without a default clock: 3.5712 MHz", 0x13, {}, {}, 1, 1, 0, kDefaultDataRate,
     105, 1008001, 0, 0},
    {"default clock whose Hz value wraps to 1000", 0x13, {}, {}, 1, 1, 0x20000001, kDefaultDataRate,
     372001, 3571209601u, 0, 0x20000001},
};

TEST_F(AtrTest, RateChoiceFollowsTheReaderLists) {
    for (const RateCase& row : kRates) {
        SCOPED_TRACE(row.name);
        SetUp();
        LoadAtr({0x3B, 0x10, row.ta1});
        UseLists(row.clocks, row.rates);
        // These two follow SetUp, which would put the default clock and ptsType 0 back.
        context.readerCaps.defaultClock = row.defaultClock;
        context.cardCaps.ptsType = row.ptsType;
        ASSERT_EQ(STATUS_SUCCESS, Parse());
        const CardCapabilities& caps = context.cardCaps;
        EXPECT_EQ(row.ptsFl, caps.ptsFl);
        EXPECT_EQ(row.ptsDl, caps.ptsDl);
        EXPECT_EQ(row.ptsClock, caps.ptsClock);
        EXPECT_EQ(row.ptsDataRate, caps.ptsDataRate);
        EXPECT_EQ(row.etu, caps.etu);
        EXPECT_EQ(row.waitingTime, caps.waitingTime);
        // The card's own offer stays readable in fl and dl, whatever was chosen for the PPS.
        EXPECT_EQ(row.ta1 >> 4, caps.fl);
        EXPECT_EQ(row.ta1 & 0x0F, caps.dl);
    }
}

TEST_F(AtrTest, EmptyReaderListsBecomeTheDefaultAndMaximumPair) {
    context.readerCaps.defaultClock = 3000;
    context.readerCaps.maxClock = 4000;
    // 43010 is what TA1 0x13 wants at 4000 kHz. At the 3000 kHz default it would want 32258, so a
    // match also proves that the maximum clock was taken.
    context.readerCaps.maxDataRate = 43010;
    context.readerCaps.dataRates.list = NULL;  // no list, whatever the count says
    context.readerCaps.dataRates.count = 5;
    context.cardCaps.ptsType = 1;
    LoadAtr({0x3B, 0x10, 0x13});

    ASSERT_EQ(STATUS_SUCCESS, Parse());
    const ReaderCapabilities& reader = context.readerCaps;
    // The list is no copy: it points at defaultClock inside readerCaps and has two entries, so
    // maxClock must directly follow defaultClock in the struct. The same holds for defaultDataRate
    // and maxDataRate.
    EXPECT_EQ(&reader.defaultClock, reader.clockFrequencies.list);
    EXPECT_EQ(2, reader.clockFrequencies.count);
    EXPECT_EQ(&reader.defaultDataRate, reader.dataRates.list);
    EXPECT_EQ(2, reader.dataRates.count);
    // Both choices came from the second entry of each pair.
    EXPECT_EQ(4000u, context.cardCaps.ptsClock);
    EXPECT_EQ(43010u, context.cardCaps.ptsDataRate);
}

TEST_F(AtrTest, ReaderListsInUseAreKept) {
    UseLists({4000}, {43010});
    context.cardCaps.ptsType = 0;
    LoadAtr({0x3B, 0x00});
    ASSERT_EQ(STATUS_SUCCESS, Parse());
    // Comparing pointers, not contents, shows that the caller's own arrays are still the ones in
    // use.
    EXPECT_EQ(clockList.data(), context.readerCaps.clockFrequencies.list);
    EXPECT_EQ(1, context.readerCaps.clockFrequencies.count);
    EXPECT_EQ(rateList.data(), context.readerCaps.dataRates.list);
    EXPECT_EQ(1, context.readerCaps.dataRates.count);
}

// How far a refused evaluation got: each stage may have written the fields of the stages
// before it and none of its own or later ones.
enum Stage { kAtStart, kAtStructure, kAtIndexes, kAtRateChoice, kAtT1Group };

// An ATR or reader setting that must be refused, with the status and the stage at which evaluation
// stops. ExpectUnwritten turns `stage` into the list of fields to compare.
struct RefusedCase {
    const char* name;
    Bytes atr;
    NTSTATUS status;
    Stage stage;
    UCHAR ptsType;
    Values clocks;
    Values rates;
    // Replaces the length set by LoadAtr, so that it can be shorter than the bytes in the buffer
    // or longer than the buffer itself.
    int atrLength;  // kWholeAtr: the length of `atr`
    DWORD defaultClock;
};

// Fills up to `size` with `fill`. Where a row states a shorter length, the filler lies behind the
// end of the ATR, and an evaluation that ran on would find bytes there instead of stopping.
Bytes Padded(Bytes bytes, size_t size, UCHAR fill) {
    bytes.resize(size, fill);
    return bytes;
}

// Negative, so it cannot be mistaken for a length under test; 0 is one of those.
const int kWholeAtr = -1;
const NTSTATUS UNRECOGNIZED = STATUS_UNRECOGNIZED_MEDIA;
const NTSTATUS INVALID = STATUS_INVALID_PARAMETER;

// The rows run from the earliest stage to the latest. The two over-long ATRs start with 0x03, the
// undecoded inverse TS, and must come back untouched, so the length is judged before any decoding.
// In the clock row 0x20000000 x 1000 is 125 x 2^32, which leaves 0 Hz in 32 bits. In the last row
// TD1 to TD4 all name T=1, so the structure is valid but no group of T=1 interface bytes is left.
const RefusedCase kRefused[] = {
    {"empty ATR", {0x3B, 0x00}, UNRECOGNIZED, kAtStart, 0, {}, {}, 0, kDefaultClock},
    {"TS alone", {0x3B, 0x00}, UNRECOGNIZED, kAtStart, 0, {}, {}, 1, kDefaultClock},
    {"unknown TS", {0x3C, 0x00}, UNRECOGNIZED, kAtStart, 0, {}, {}, kWholeAtr, kDefaultClock},
    {"length past the buffer", Padded({0x03}, MAX_ATR_LENGTH, 0x00), UNRECOGNIZED, kAtStart, 0, {},
     {}, MAX_ATR_LENGTH + 1, kDefaultClock},
    {"length 255", Padded({0x03}, MAX_ATR_LENGTH, 0x00), UNRECOGNIZED, kAtStart, 0, {}, {}, 255,
     kDefaultClock},
    {"wrong check byte", {0x3B, 0x80, 0x01, 0x80}, UNRECOGNIZED, kAtStructure, 0, {}, {}, kWholeAtr,
     kDefaultClock},
    {"T0 claims 5 historical bytes, 4 follow", {0x3B, 0x05, 0x01, 0x02, 0x03, 0x04}, UNRECOGNIZED,
     kAtStructure, 0, {}, {}, kWholeAtr, kDefaultClock},
    {"interface bytes cut short", Padded({0x3B, 0xF0, 0x11}, MAX_ATR_LENGTH, 0xFF), UNRECOGNIZED,
     kAtStructure, 0, {}, {}, 3, kDefaultClock},
    {"TD1 with nothing after it", Padded({0x3B, 0x80}, MAX_ATR_LENGTH, 0xFF), UNRECOGNIZED,
     kAtStructure, 0, {}, {}, 2, kDefaultClock},
    {"byte after TD4 not counted in T0", {0x3B, 0x80, 0x80, 0x80, 0x80, 0x10, 0x55}, UNRECOGNIZED,
     kAtStructure, 0, {}, {}, kWholeAtr, kDefaultClock},
    {"64 bytes", Padded({0x3B, 0x0F}, MAX_ATR_LENGTH, 0xFF), UNRECOGNIZED, kAtStructure, 0, {}, {},
     kWholeAtr, kDefaultClock},
    {"reserved FI 7", {0x3B, 0x10, 0x71}, UNRECOGNIZED, kAtIndexes, 0, {}, {}, kWholeAtr,
     kDefaultClock},
    {"reserved DI 0", {0x3B, 0x10, 0x10}, UNRECOGNIZED, kAtIndexes, 0, {}, {}, kWholeAtr,
     kDefaultClock},
    {"no clock within fmax", {0x3B, 0x10, 0x13}, INVALID, kAtRateChoice, 1, {8000}, {}, kWholeAtr,
     kDefaultClock},
    {"FI 0 without a matching rate", {0x3B, 0x10, 0x02}, INVALID, kAtRateChoice, 1, {9}, {1},
     kWholeAtr, kDefaultClock},
    {"default clock whose Hz value wraps to 0", {0x3B, 0x00}, INVALID, kAtRateChoice, 0, {}, {},
     kWholeAtr, 0x20000000},
    {"four T=1 TD bytes leave no T=1 group", {0x3B, 0x80, 0x81, 0x81, 0x81, 0x01, 0x00},
     UNRECOGNIZED, kAtT1Group, 0, {}, {}, kWholeAtr, kDefaultClock},
};

// Compares the fields that a refusal at `stage` must not have touched. The stages are ordered and
// the `<=` blocks add up: a structure failure runs through all three, a rate failure through the
// last one only. What follows the blocks holds for every refusal past the start.
void ExpectUnwritten(Stage stage, const ReaderContext& before, const ReaderContext& after) {
    const CardCapabilities& b = before.cardCaps;
    const CardCapabilities& a = after.cardCaps;
    if (stage == kAtStart) {
        // A refusal at the start must leave both structs unchanged to the byte, offeredProtocols
        // and historicalLength included.
        EXPECT_EQ(0, memcmp(&b, &a, sizeof(a)));
        EXPECT_EQ(0, memcmp(&before.readerCaps, &after.readerCaps, sizeof(after.readerCaps)));
        return;
    }
    if (stage <= kAtStructure) {
        EXPECT_EQ(0, memcmp(b.historicalBytes, a.historicalBytes, sizeof(a.historicalBytes)));
        EXPECT_EQ(b.fl, a.fl);
        EXPECT_EQ(b.dl, a.dl);
        EXPECT_EQ(b.ii, a.ii);
        EXPECT_EQ(b.programmingVoltage, a.programmingVoltage);
        EXPECT_EQ(b.extraGuardTime, a.extraGuardTime);
    }
    if (stage <= kAtIndexes) {
        EXPECT_EQ(b.ptsFl, a.ptsFl);
        EXPECT_EQ(b.ptsDl, a.ptsDl);
        EXPECT_EQ(b.ptsClock, a.ptsClock);
        EXPECT_EQ(b.ptsDataRate, a.ptsDataRate);
        // The empty clock list must not yet have been replaced by the default and maximum pair.
        EXPECT_EQ(before.readerCaps.clockFrequencies.list, after.readerCaps.clockFrequencies.list);
    }
    if (stage <= kAtRateChoice) {
        EXPECT_EQ(b.etu, a.etu);
        EXPECT_EQ(b.guardTime, a.guardTime);
        EXPECT_EQ(before.readerCaps.cardState, after.readerCaps.cardState);
        EXPECT_EQ(b.waitingInteger, a.waitingInteger);
        EXPECT_EQ(b.waitingTime, a.waitingTime);
        // Compared with 0, not with `before`: the evaluation has cleared the pattern by now but
        // not yet entered a protocol.
        EXPECT_EQ(0u, a.offeredProtocols);
    }
    EXPECT_EQ(b.ifsc, a.ifsc);
    EXPECT_EQ(b.cwi, a.cwi);
    EXPECT_EQ(b.bwi, a.bwi);
    EXPECT_EQ(b.edc, a.edc);
    EXPECT_EQ(b.cwt, a.cwt);
    EXPECT_EQ(b.bwt, a.bwt);
    EXPECT_EQ(b.activeProtocol, a.activeProtocol);
    // Once the rates are settled T=0 may already be entered, but neither T=1 nor RAW.
    EXPECT_EQ(0u, a.offeredProtocols & ~SCARD_PROTOCOL_T0);
    EXPECT_EQ(b.atrLength, a.atrLength);
    EXPECT_EQ(0, memcmp(b.atr, a.atr, sizeof(a.atr)));
    // The count from T0 is stored even when the structure turns out wrong, so the pattern is gone
    // from this field.
    EXPECT_EQ(a.atr[1] & 0x0F, a.historicalLength);
}

TEST_F(AtrTest, RefusedAtrsLeaveOnlyWhatTheStepsBeforeTheFailureWrote) {
    for (const RefusedCase& row : kRefused) {
        SCOPED_TRACE(row.name);
        SetUp();
        LoadAtr(row.atr);
        if (row.atrLength != kWholeAtr) context.cardCaps.atrLength = UCHAR(row.atrLength);
        UseLists(row.clocks, row.rates);
        context.readerCaps.defaultClock = row.defaultClock;
        context.cardCaps.ptsType = row.ptsType;
        // The fill comes after the inputs it has to keep, and the copy after the fill, so that any
        // difference found later was made by Parse.
        FillWithSentinel();
        ReaderContext before = context;

        EXPECT_EQ(row.status, Parse());
        ExpectUnwritten(row.stage, before, context);
    }
}

// The counterpart of ExpectUnwritten, which never asks whether the earlier stages did write. Each
// field checked here must have lost its pattern although the ATR was refused.
TEST_F(AtrTest, RefusalsThatGotFurtherShowWhatTheyWrote) {
    LoadAtr({0x3B, 0x10, 0x71});
    FillWithSentinel();
    EXPECT_EQ(STATUS_UNRECOGNIZED_MEDIA, Parse());
    // The reserved index itself is stored before it is looked up and refused.
    EXPECT_EQ(7, context.cardCaps.fl);
    EXPECT_EQ(1, context.cardCaps.dl);
    EXPECT_EQ(50, context.cardCaps.programmingVoltage);

    SetUp();
    LoadAtr({0x3B, 0x80, 0x81, 0x81, 0x81, 0x01, 0x00});
    FillWithSentinel();
    EXPECT_EQ(STATUS_UNRECOGNIZED_MEDIA, Parse());
    EXPECT_EQ(kDefaultEtu, context.cardCaps.etu);
    EXPECT_EQ(SCARD_SPECIFIC, context.readerCaps.cardState);
    // The T=1 group is searched for last, so rate, etu and card state are already set.
    EXPECT_EQ(1, context.cardCaps.ptsFl);

    SetUp();
    context.readerCaps.defaultClock = 0x20000000;
    LoadAtr({0x3B, 0x00});
    FillWithSentinel();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Parse());
    // The clock is recorded in kHz before its value in Hz comes out as 0 and stops the evaluation.
    EXPECT_EQ(0x20000000u, context.cardCaps.ptsClock);
    EXPECT_EQ(kDefaultDataRate, context.cardCaps.ptsDataRate);
}

TEST_F(AtrTest, OnlyReservedFiAndDiAreRefused) {
    // A DWORD counter, since a UCHAR would wrap from 0xFF to 0 and never end the loop.
    for (DWORD ta1 = 0; ta1 <= 0xFF; ++ta1) {
        SCOPED_TRACE(ta1);
        SetUp();
        LoadAtr({0x3B, 0x10, UCHAR(ta1)});
        DWORD fi = ta1 >> 4;
        DWORD di = ta1 & 0x0F;
        // FI 0 is not among the reserved values, DI 0 is.
        bool reserved = fi == 7 || fi == 8 || fi == 14 || fi == 15 || di == 0 || di == 7;
        EXPECT_EQ(reserved ? STATUS_UNRECOGNIZED_MEDIA : STATUS_SUCCESS, Parse());
    }
}

TEST(InvertConventionTest, ReversesBitOrderAndComplements) {
    // 0x03 is 00000011, reversed 11000000, complemented 00111111 = 0x3F. 0x71 maps to itself.
    const UCHAR pairs[][2] = {{0x03, 0x3F}, {0x3B, 0x23}, {0x00, 0xFF}, {0x80, 0xFE}, {0x71, 0x71}};
    for (const auto& pair : pairs) {
        // Both members go in together, so each pair is checked in both directions.
        UCHAR bytes[2] = {pair[0], pair[1]};
        InvertConvention(bytes, 2);
        EXPECT_EQ(pair[1], bytes[0]);
        EXPECT_EQ(pair[0], bytes[1]);
    }
}

TEST(InvertConventionTest, IsItsOwnInverseAndStopsAtTheCount) {
    // One byte more than is converted; the last one shows whether the count is respected.
    UCHAR bytes[257];
    for (int value = 0; value < 256; ++value) bytes[value] = UCHAR(value);
    bytes[256] = 0x5A;
    InvertConvention(bytes, 256);
    InvertConvention(bytes, 256);
    for (int value = 0; value < 256; ++value) EXPECT_EQ(value, bytes[value]);
    EXPECT_EQ(0x5A, bytes[256]);
    // With a count of 0 the first byte must stay 0x00; one conversion too many would make it 0xFF.
    InvertConvention(bytes, 0);
    EXPECT_EQ(0x00, bytes[0]);
}

// `inverseBefore` tells the evaluation whether the bytes in the buffer have already been decoded
// by an earlier run.
struct InverseCase {
    const char* name;
    Bytes received;
    UCHAR inverseBefore;
    NTSTATUS status;
    Bytes atrAfter;
    UCHAR inverseAfter;
};

// Decoding turns 03 FE 7F 7E into 3F 80 01 81 and sets the flag. A refusal for bad structure
// undoes it: the bytes are converted back and the flag is cleared, even if an earlier run had
// decoded them, so 3F 80 01 80 becomes 03 FE 7F FE. A refusal at a later stage, such as a reserved
// FI, keeps the decoded bytes and the flag.
const InverseCase kInverse[] = {
    {"undecoded inverse ATR is decoded", {0x03, 0xFE, 0x7F, 0x7E}, 0, STATUS_SUCCESS,
     {0x3F, 0x80, 0x01, 0x81}, 1},
    {"decoded by the reader: left alone", {0x3F, 0x80, 0x01, 0x81}, 0, STATUS_SUCCESS,
     {0x3F, 0x80, 0x01, 0x81}, 0},
    {"decoded earlier: stays decoded", {0x3F, 0x80, 0x01, 0x81}, 1, STATUS_SUCCESS,
     {0x3F, 0x80, 0x01, 0x81}, 1},
    {"bad structure hands back the received bytes", {0x03, 0xFE, 0x7F, 0x7F}, 0,
     STATUS_UNRECOGNIZED_MEDIA, {0x03, 0xFE, 0x7F, 0x7F}, 0},
    {"bad structure after an earlier decoding", {0x3F, 0x80, 0x01, 0x80}, 1,
     STATUS_UNRECOGNIZED_MEDIA, {0x03, 0xFE, 0x7F, 0xFE}, 0},
    {"reserved FI keeps the decoded bytes", {0x03, 0xF7, 0x71}, 0, STATUS_UNRECOGNIZED_MEDIA,
     {0x3F, 0x10, 0x71}, 1},
    {"64 bytes refused are all handed back", Padded({0x03, 0xF0}, MAX_ATR_LENGTH, 0x6C), 0,
     STATUS_UNRECOGNIZED_MEDIA, Padded({0x03, 0xF0}, MAX_ATR_LENGTH, 0x6C), 0},
};

TEST_F(AtrTest, InverseConventionThereAndBack) {
    for (const InverseCase& row : kInverse) {
        SCOPED_TRACE(row.name);
        SetUp();
        LoadAtr(row.received);
        // Has to follow SetUp, which clears the flag.
        context.cardCaps.inverseConvention = row.inverseBefore;
        EXPECT_EQ(row.status, Parse());
        EXPECT_EQ(row.atrAfter, Bytes(context.cardCaps.atr,
                                      context.cardCaps.atr + context.cardCaps.atrLength));
        EXPECT_EQ(row.inverseAfter, context.cardCaps.inverseConvention);
    }
}

// A second evaluation of the same context, now with ptsType 1, must accept what the first left
// behind: decoded bytes with the flag set, which must not be converted again, and protocols
// already entered.
TEST_F(AtrTest, DecodedInverseAtrEvaluatesAgainForTheCardRate) {
    LoadAtr({0x03, 0xFE, 0x7F, 0x7E});
    ASSERT_EQ(STATUS_SUCCESS, Parse());
    EXPECT_EQ(SCARD_PROTOCOL_T1, context.cardCaps.activeProtocol);
    context.cardCaps.ptsType = 1;
    ASSERT_EQ(STATUS_SUCCESS, Parse());
    EXPECT_EQ(0x3F, context.cardCaps.atr[0]);
    EXPECT_EQ(1, context.cardCaps.inverseConvention);
    EXPECT_EQ(SCARD_SPECIFIC, context.readerCaps.cardState);
    EXPECT_EQ(SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW, context.cardCaps.offeredProtocols);
}

TEST(BuiltInDataRatesTest, DefaultRateFirstThenAscending) {
    EXPECT_EQ(9600u, builtInDataRates[0]);
    // Starts at 2 because entry 0 is the default rate and stands outside the ascending order that
    // begins at entry 1.
    for (DWORD index = 2; index < BUILT_IN_DATA_RATE_COUNT; ++index) {
        EXPECT_LT(builtInDataRates[index - 1], builtInDataRates[index]) << index;
    }
    EXPECT_EQ(344090u, builtInDataRates[BUILT_IN_DATA_RATE_COUNT - 1]);
}

}  // namespace
