// The PC/SC reader name of a slot: product name, slot name and suffix character, and for a later
// reader of the same model the unit number behind them.
#include "reader_name.h"

#include <strsafe.h>

void FormatReaderName(const InstanceRecord* record, WCHAR name[READER_NAME_LENGTH]) {
    // A name that does not fit is cut and terminated; the cut name serves as well.
    StringCchPrintfW(name, READER_NAME_LENGTH, TEXT("%s %s %c"), record->productName, record->slotName,
                     static_cast<int>(record->nameSuffix));
}

void FormatUnitReaderName(const InstanceRecord* record, DWORD unitNumber, WCHAR name[READER_NAME_LENGTH]) {
    StringCchPrintfW(name, READER_NAME_LENGTH, TEXT("%s %s %c %u"), record->productName, record->slotName,
                     static_cast<int>(record->nameSuffix), static_cast<unsigned>(unitNumber));
}
