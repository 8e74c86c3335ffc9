// The PC/SC name of a reader slot and its introduction to the platform's smart-card resource
// manager.
#pragma once

#include "instance_record.h"

// Room for a reader name, terminator included.
const DWORD READER_NAME_LENGTH = 256;

// "%s %s %c" of productName, slotName and nameSuffix, cut to the buffer.
void FormatReaderName(const InstanceRecord* record, WCHAR name[READER_NAME_LENGTH]);

// SCardIntroduceReaderW / SCardForgetReaderW of "WINSCARD.DLL", looked up at the first
// introduction. STATUS_UNSUCCESSFUL when the library or the entry is missing or the call refuses.
NTSTATUS IntroduceReader(LPCWSTR readerName, LPCWSTR deviceName);
NTSTATUS ForgetReader(LPCWSTR readerName);
