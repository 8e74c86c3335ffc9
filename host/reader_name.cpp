// The PC/SC reader name of a slot: product name, slot name and suffix character.
#include "reader_name.h"

#include <strsafe.h>

void FormatReaderName(const InstanceRecord* record, WCHAR name[READER_NAME_LENGTH]) {
    // A name that does not fit is cut and terminated; the cut name serves as well.
    StringCchPrintfW(name, READER_NAME_LENGTH, TEXT("%s %s %c"), record->productName, record->slotName,
                     static_cast<int>(record->nameSuffix));
}
