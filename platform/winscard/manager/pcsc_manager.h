// The PC/SC calls of applications, as the resource manager serves them; the exported calls of
// "WINSCARD.DLL" hand each one on unchanged, the A forms with single-byte text and the W forms with
// 16-bit text. Arguments and results are those of <winscard.h>.
#pragma once

#include "pcsc_beside_platform.h"

namespace ceplatform {

PCSC_LONG EstablishContext(PCSC_DWORD scope, SCARDCONTEXT* context);
PCSC_LONG ReleaseContext(SCARDCONTEXT context);
PCSC_LONG IsValidContext(SCARDCONTEXT context);
PCSC_LONG CancelContextWaits(SCARDCONTEXT context);
PCSC_LONG FreeMemory(SCARDCONTEXT context, const void* memory);

PCSC_LONG ListReaderGroups(SCARDCONTEXT context, char* groups, PCSC_DWORD* length);
PCSC_LONG ListReaderGroups(SCARDCONTEXT context, WCHAR* groups, PCSC_DWORD* length);
// A null context lists the same as any other; `groups` (a multi-string, or none) filters the readers.
PCSC_LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers, PCSC_DWORD* length);
PCSC_LONG ListReaders(SCARDCONTEXT context, const WCHAR* groups, WCHAR* readers, PCSC_DWORD* length);

PCSC_LONG Connect(SCARDCONTEXT context, const char* readerName, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols,
                  SCARDHANDLE* card, PCSC_DWORD* activeProtocol);
PCSC_LONG Connect(SCARDCONTEXT context, const WCHAR* readerName, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols,
                  SCARDHANDLE* card, PCSC_DWORD* activeProtocol);
PCSC_LONG Reconnect(SCARDHANDLE card, PCSC_DWORD shareMode, PCSC_DWORD preferredProtocols, PCSC_DWORD initialization,
                    PCSC_DWORD* activeProtocol);
PCSC_LONG Disconnect(SCARDHANDLE card, PCSC_DWORD disposition);

PCSC_LONG BeginTransaction(SCARDHANDLE card);
PCSC_LONG EndTransaction(SCARDHANDLE card, PCSC_DWORD disposition);

PCSC_LONG CardStatus(SCARDHANDLE card, char* readerName, PCSC_DWORD* readerNameLength, PCSC_DWORD* state,
                     PCSC_DWORD* protocol, BYTE* atr, PCSC_DWORD* atrLength);
PCSC_LONG CardStatus(SCARDHANDLE card, WCHAR* readerName, PCSC_DWORD* readerNameLength, PCSC_DWORD* state,
                     PCSC_DWORD* protocol, BYTE* atr, PCSC_DWORD* atrLength);

PCSC_LONG GetStatusChange(SCARDCONTEXT context, PCSC_DWORD timeout, SCARD_READERSTATEA* readers, PCSC_DWORD count);
PCSC_LONG GetStatusChange(SCARDCONTEXT context, PCSC_DWORD timeout, SCARD_READERSTATEW* readers, PCSC_DWORD count);

PCSC_LONG Transmit(SCARDHANDLE card, const PCSC_IO_REQUEST* sendHeader, const BYTE* command, PCSC_DWORD commandLength,
                   PCSC_IO_REQUEST* receiveHeader, BYTE* response, PCSC_DWORD* responseLength);

PCSC_LONG Control(SCARDHANDLE card, PCSC_DWORD code, const void* input, PCSC_DWORD inputLength, void* output,
                  PCSC_DWORD outputLength, PCSC_DWORD* bytesReturned);
PCSC_LONG GetAttribute(SCARDHANDLE card, PCSC_DWORD tag, BYTE* value, PCSC_DWORD* length);
PCSC_LONG SetAttribute(SCARDHANDLE card, PCSC_DWORD tag, const BYTE* value, PCSC_DWORD length);

}  // namespace ceplatform
