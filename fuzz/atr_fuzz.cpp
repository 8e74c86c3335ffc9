// The ATR evaluation on any ATR, with either rate choice (the default rate or the card's own) and
// any reader clock and data-rate lists and default/maximum values. The evaluation must answer one
// of its three statuses, never touch the heap, and on success leave values inside their tables
// and lists.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "atr.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "platform_test.h"

namespace {

// Small enough for the list sizes to survive the cast to the UCHAR count.
const size_t kMaxListEntries = 40;

std::vector<DWORD> ValueListFrom(FuzzInput& input) {
    std::vector<DWORD> values(input.Below(kMaxListEntries));
    for (DWORD& value : values) {
        value = input.Dword();
    }
    return values;
}

// A null list counts as empty whatever its count says.
bool Listed(const ValueList& list, DWORD value) {
    for (UCHAR i = 0; i < list.count && list.list != nullptr; ++i) {
        if (list.list[i] == value) return true;
    }
    return false;
}

// `reader` is the caller's reference to context.readerCaps, so defaults and lists are compared as
// they stand after ParseAtr.
void CheckAccepted(const ReaderContext& context, const ReaderCapabilities& reader) {
    const CardCapabilities& caps = context.cardCaps;
    // The second comparison is strict because the ATR's first byte is never a historical one; it
    // also rejects success on an empty ATR, where 0 < 0 fails.
    FUZZ_CHECK(caps.historicalLength <= MAX_HISTORICAL_LENGTH && caps.historicalLength < caps.atrLength,
               "historical bytes beyond the ATR");
    FUZZ_CHECK(caps.ptsFl < CONVERSION_TABLE_ROWS && caps.ptsDl < CONVERSION_TABLE_ROWS &&
                   caps.fl < CONVERSION_TABLE_ROWS && caps.dl < CONVERSION_TABLE_ROWS,
               "rate index outside the conversion tables");
    FUZZ_CHECK(caps.etu != 0, "accepted ATR without an elementary time unit");
    FUZZ_CHECK((caps.offeredProtocols & SCARD_PROTOCOL_RAW) != 0, "raw protocol not offered");
    FUZZ_CHECK(context.readerCaps.cardState == SCARD_NEGOTIABLE || context.readerCaps.cardState == SCARD_SPECIFIC,
               "accepted ATR leaves a card state other than negotiable or specific, " +
                   std::to_string(context.readerCaps.cardState));
    // The proposed rate is one the reader runs: its default, or one of its lists' (or the
    // built-in data rates in place of an empty list).
    if (caps.ptsDataRate != reader.defaultDataRate && reader.dataRates.count != 0) {
        // With a default of 10752 and a list holding just 20000, either rate passes and any other
        // fails.
        FUZZ_CHECK(Listed(reader.dataRates, caps.ptsDataRate), "proposed data rate not in the reader's list");
    }
    if (caps.ptsClock != reader.defaultClock && reader.clockFrequencies.count != 0) {
        FUZZ_CHECK(Listed(reader.clockFrequencies, caps.ptsClock), "proposed clock not in the reader's list");
    }
}

}  // namespace

// The input is read in a fixed order: the choice byte, the clock and data-rate values, the two
// lists, then the ATR. Reordering the reads gives saved inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    ReaderContext context;
    // Must come before any field is set. It also leaves both value lists null with count 0, which
    // is how a reader without lists is presented.
    std::memset(&context, 0, sizeof(context));
    context.cardCaps.clockRateTable = clockRateTable;
    context.cardCaps.bitRateTable = bitRateTable;

    // One bit per decision, so that short inputs still reach the ATR. For example 0x25 (1 + 4 +
    // 32) sets ptsType to 1, draws the data-rate limits from the input and supplies the built-in
    // rates as the list.
    const uint8_t choice = input.Byte();
    context.cardCaps.ptsType = choice & 1;
    ReaderCapabilities& reader = context.readerCaps;
    // Drawn values are not put in order: a maximum may lie below its default, and either may be 0.
    reader.defaultClock = (choice & 2) ? input.Dword() : 4000;
    reader.maxClock = (choice & 2) ? input.Dword() : 8000;
    reader.defaultDataRate = (choice & 4) ? input.Dword() : 10752;
    reader.maxDataRate = (choice & 4) ? input.Dword() : 344086;
    // The reader's lists point into these two vectors, so they must stay alive and unchanged until
    // CheckAccepted has run.
    const std::vector<DWORD> clocks = (choice & 8) ? ValueListFrom(input) : std::vector<DWORD>();
    const std::vector<DWORD> rates = (choice & 16) ? ValueListFrom(input) : std::vector<DWORD>();
    if (!clocks.empty()) {
        reader.clockFrequencies = {clocks.data(), static_cast<UCHAR>(clocks.size())};
    }
    if (!rates.empty()) {
        reader.dataRates = {rates.data(), static_cast<UCHAR>(rates.size())};
    } else if (choice & 32) {
        // Also reached when a list was asked for but came out empty.
        reader.dataRates = {builtInDataRates, static_cast<UCHAR>(BUILT_IN_DATA_RATE_COUNT)};
    }

    const std::vector<uint8_t> atr = input.Bytes(MAX_ATR_LENGTH);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!atr.empty()) {
        std::memcpy(context.cardCaps.atr, atr.data(), atr.size());
    }
    context.cardCaps.atrLength = static_cast<UCHAR>(atr.size());

    // Counted after the vectors are filled and compared before they are freed, so their storage
    // does not disturb the balance.
    const long heapBefore = platform_test::LiveAllocations();
    const NTSTATUS status = ParseAtr(&context);
    FUZZ_CHECK(status == STATUS_SUCCESS || status == STATUS_UNRECOGNIZED_MEDIA || status == STATUS_INVALID_PARAMETER,
               "unexpected status " + std::to_string(static_cast<unsigned long>(status)));
    FUZZ_CHECK(platform_test::LiveAllocations() == heapBefore, "the ATR evaluation took heap blocks");
    // Holds for refused ATRs as well, unlike the checks in CheckAccepted, which expect a completed
    // evaluation.
    FUZZ_CHECK(context.cardCaps.clockRateTable == clockRateTable && context.cardCaps.bitRateTable == bitRateTable,
               "conversion tables lost");
    if (status == STATUS_SUCCESS) {
        CheckAccepted(context, reader);
    }
    return 0;
}
