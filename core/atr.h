// ATR evaluation (ISO 7816-3) and the conversion tables it uses.
#pragma once

#include "reader_context.h"

const DWORD CONVERSION_TABLE_ROWS = 16;
const DWORD BUILT_IN_DATA_RATE_COUNT = 58;

extern const ClockRateRow clockRateTable[CONVERSION_TABLE_ROWS];
extern const BitRateRow bitRateTable[CONVERSION_TABLE_ROWS];
extern const DWORD builtInDataRates[BUILT_IN_DATA_RATE_COUNT];

// Converts bytes between inverse and direct convention, in place (its own inverse).
void InvertConvention(PUCHAR bytes, DWORD count);
// Evaluates cardCaps.atr into the card capabilities and the card state.
NTSTATUS ParseAtr(ReaderContext* context);
