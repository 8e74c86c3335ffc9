// The PC/SC library's calls for applications, with the names and types of the published API; each
// one hands its arguments to the platform's resource manager. Calls with text come as an A form
// (single-byte) and a W form (16-bit characters).
#include "manager/pcsc_manager.h"

using namespace ceplatform;

extern "C" {

// The fields are the protocol and then the structure's own size. A const object at namespace scope
// has internal linkage in C++, even inside extern "C", unless an earlier declaration makes it
// extern, so applications can link to these three only through such a declaration.
const PCSC_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(PCSC_IO_REQUEST)};
const PCSC_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(PCSC_IO_REQUEST)};
const PCSC_IO_REQUEST g_rgSCardRawPci = {kPcscProtocolRaw, sizeof(PCSC_IO_REQUEST)};

// The two unnamed pointers are accepted for the published signature and ignored, whatever they
// hold.
PCSC_LONG SCardEstablishContext(PCSC_DWORD dwScope, const void*, const void*, SCARDCONTEXT* phContext) {
    return EstablishContext(dwScope, phContext);
}

PCSC_LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    // This may run while another thread connects with the same context. Connect looks the context
    // up again under the manager's lock before it records the connection, and returns
    // SCARD_E_INVALID_HANDLE if it has gone.
    return ReleaseContext(hContext);
}

PCSC_LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    return IsValidContext(hContext);
}

PCSC_LONG SCardCancel(SCARDCONTEXT hContext) {
    return CancelContextWaits(hContext);
}

PCSC_LONG SCardFreeMemory(SCARDCONTEXT hContext, const void* pvMem) {
    return FreeMemory(hContext, pvMem);
}

PCSC_LONG SCardListReaderGroupsA(SCARDCONTEXT hContext, char* mszGroups, PCSC_DWORD* pcchGroups) {
    // The type of the text pointer, char* here and WCHAR* in the W form, picks the manager's
    // overload.
    return ListReaderGroups(hContext, mszGroups, pcchGroups);
}

PCSC_LONG SCardListReaderGroupsW(SCARDCONTEXT hContext, WCHAR* mszGroups, PCSC_DWORD* pcchGroups) {
    return ListReaderGroups(hContext, mszGroups, pcchGroups);
}

PCSC_LONG SCardListReadersA(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders, PCSC_DWORD* pcchReaders) {
    return ListReaders(hContext, mszGroups, mszReaders, pcchReaders);
}

PCSC_LONG SCardListReadersW(SCARDCONTEXT hContext, const WCHAR* mszGroups, WCHAR* mszReaders,
                            PCSC_DWORD* pcchReaders) {
    return ListReaders(hContext, mszGroups, mszReaders, pcchReaders);
}

PCSC_LONG SCardConnectA(SCARDCONTEXT hContext, const char* szReader, PCSC_DWORD dwShareMode,
                        PCSC_DWORD dwPreferredProtocols, SCARDHANDLE* phCard, PCSC_DWORD* pdwActiveProtocol) {
    // Sharing is checked before the card is prepared and again when the connection is recorded,
    // because the manager's lock is free in between. Both outputs are written only on success.
    return Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

PCSC_LONG SCardConnectW(SCARDCONTEXT hContext, const WCHAR* szReader, PCSC_DWORD dwShareMode,
                        PCSC_DWORD dwPreferredProtocols, SCARDHANDLE* phCard, PCSC_DWORD* pdwActiveProtocol) {
    return Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

PCSC_LONG SCardReconnect(SCARDHANDLE hCard, PCSC_DWORD dwShareMode, PCSC_DWORD dwPreferredProtocols,
                         PCSC_DWORD dwInitialization, PCSC_DWORD* pdwActiveProtocol) {
    // While another connection owns the reader's transaction this fails with
    // SCARD_E_SHARING_VIOLATION and does not wait. If preparing the card fails after the reset,
    // the connection keeps its old insertion and reset counts.
    return Reconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
}

PCSC_LONG SCardDisconnect(SCARDHANDLE hCard, PCSC_DWORD dwDisposition) {
    // A disposition out of range is refused before the handle is dropped, so the handle stays
    // usable. Otherwise the handle goes first, and the disposition is applied only if the
    // connection's state was still good; the result is success either way.
    return Disconnect(hCard, dwDisposition);
}

PCSC_LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    return BeginTransaction(hCard);
}

PCSC_LONG SCardEndTransaction(SCARDHANDLE hCard, PCSC_DWORD dwDisposition) {
    return EndTransaction(hCard, dwDisposition);
}

PCSC_LONG SCardStatusA(SCARDHANDLE hCard, char* szReaderName, PCSC_DWORD* pcchReaderLen, PCSC_DWORD* pdwState,
                       PCSC_DWORD* pdwProtocol, unsigned char* pbAtr, PCSC_DWORD* pcbAtrLen) {
    return CardStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

PCSC_LONG SCardStatusW(SCARDHANDLE hCard, WCHAR* szReaderName, PCSC_DWORD* pcchReaderLen, PCSC_DWORD* pdwState,
                       PCSC_DWORD* pdwProtocol, unsigned char* pbAtr, PCSC_DWORD* pcbAtrLen) {
    return CardStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

PCSC_LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, PCSC_DWORD dwTimeout, SCARD_READERSTATEA* rgReaderStates,
                                PCSC_DWORD cReaders) {
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

PCSC_LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, PCSC_DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                                PCSC_DWORD cReaders) {
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

PCSC_LONG SCardTransmit(SCARDHANDLE hCard, const PCSC_IO_REQUEST* pioSendPci, const unsigned char* pbSendBuffer,
                        PCSC_DWORD cbSendLength, PCSC_IO_REQUEST* pioRecvPci, unsigned char* pbRecvBuffer,
                        PCSC_DWORD* pcbRecvLength) {
    return Transmit(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci, pbRecvBuffer, pcbRecvLength);
}

PCSC_LONG SCardControl(SCARDHANDLE hCard, PCSC_DWORD dwControlCode, const void* pbSendBuffer, PCSC_DWORD cbSendLength,
                       void* pbRecvBuffer, PCSC_DWORD cbRecvLength, PCSC_DWORD* lpBytesReturned) {
    // The returned count is zeroed once the pointers pass their check and set only on success. A
    // null buffer is accepted only with length 0.
    return Control(hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer, cbRecvLength, lpBytesReturned);
}

PCSC_LONG SCardGetAttrib(SCARDHANDLE hCard, PCSC_DWORD dwAttrId, unsigned char* pbAttr, PCSC_DWORD* pcbAttrLen) {
    // The two friendly-name tags are answered from the manager's record, not by the driver.
    // Lengths count bytes with the terminating null: a 10-character name takes 11 bytes in the A
    // form and (10 + 1) * 2 = 22 in the W form.
    return GetAttribute(hCard, dwAttrId, pbAttr, pcbAttrLen);
}

PCSC_LONG SCardSetAttrib(SCARDHANDLE hCard, PCSC_DWORD dwAttrId, const unsigned char* pbAttr, PCSC_DWORD cbAttrLen) {
    // Tag and value travel to the driver in one buffer, so a 4-byte value makes an 8-byte request.
    // With length 0 the value may be null and the tag goes alone.
    return SetAttribute(hCard, dwAttrId, pbAttr, cbAttrLen);
}

}  // extern "C"
