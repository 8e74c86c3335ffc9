// The PC/SC name of a reader slot and its introduction to the platform's smart-card resource
// manager.
#pragma once

#include "instance_record.h"

// "%s %s %c" of productName, slotName and nameSuffix, cut to the buffer: the name of the first
// reader of a model.
void FormatReaderName(const InstanceRecord* record, WCHAR name[READER_NAME_LENGTH]);
// The name of a later reader of the same model, whose first name is taken: that name, a space and
// the unit number (SCARD_ATTR_DEVICE_UNIT), cut to the buffer.
void FormatUnitReaderName(const InstanceRecord* record, DWORD unitNumber, WCHAR name[READER_NAME_LENGTH]);

// SCardIntroduceReaderW / SCardForgetReaderW of "WINSCARD.DLL", looked up at the first
// introduction. STATUS_UNSUCCESSFUL when the library or the entry is missing or the call refuses.
NTSTATUS IntroduceReader(LPCWSTR readerName, LPCWSTR deviceName);
NTSTATUS ForgetReader(LPCWSTR readerName);
