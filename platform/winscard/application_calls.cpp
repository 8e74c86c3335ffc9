// The PC/SC library's calls for applications, with the names and types of the published API; each
// one hands its arguments to the platform's resource manager.
#include "manager/pcsc_manager.h"

using namespace ceplatform;

extern "C" {

const PCSC_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(PCSC_IO_REQUEST)};
const PCSC_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(PCSC_IO_REQUEST)};
const PCSC_IO_REQUEST g_rgSCardRawPci = {kPcscProtocolRaw, sizeof(PCSC_IO_REQUEST)};

PCSC_LONG SCardEstablishContext(PCSC_DWORD dwScope, const void*, const void*, SCARDCONTEXT* phContext) {
    return EstablishContext(dwScope, phContext);
}

PCSC_LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    return ReleaseContext(hContext);
}

PCSC_LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    return IsValidContext(hContext);
}

PCSC_LONG SCardCancel(SCARDCONTEXT hContext) {
    return CancelContextWaits(hContext);
}

PCSC_LONG SCardListReaders(SCARDCONTEXT hContext, const char*, char* mszReaders, PCSC_DWORD* pcchReaders) {
    return ListReaders(hContext, mszReaders, pcchReaders);
}

PCSC_LONG SCardConnect(SCARDCONTEXT hContext, const char* szReader, PCSC_DWORD dwShareMode,
                       PCSC_DWORD dwPreferredProtocols, SCARDHANDLE* phCard, PCSC_DWORD* pdwActiveProtocol) {
    return Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

PCSC_LONG SCardDisconnect(SCARDHANDLE hCard, PCSC_DWORD dwDisposition) {
    return Disconnect(hCard, dwDisposition);
}

PCSC_LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    return BeginTransaction(hCard);
}

PCSC_LONG SCardEndTransaction(SCARDHANDLE hCard, PCSC_DWORD dwDisposition) {
    return EndTransaction(hCard, dwDisposition);
}

PCSC_LONG SCardStatus(SCARDHANDLE hCard, char* szReaderName, PCSC_DWORD* pcchReaderLen, PCSC_DWORD* pdwState,
                      PCSC_DWORD* pdwProtocol, unsigned char* pbAtr, PCSC_DWORD* pcbAtrLen) {
    return CardStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

PCSC_LONG SCardGetStatusChange(SCARDCONTEXT hContext, PCSC_DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                               PCSC_DWORD cReaders) {
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

PCSC_LONG SCardTransmit(SCARDHANDLE hCard, const PCSC_IO_REQUEST* pioSendPci, const unsigned char* pbSendBuffer,
                        PCSC_DWORD cbSendLength, PCSC_IO_REQUEST* pioRecvPci, unsigned char* pbRecvBuffer,
                        PCSC_DWORD* pcbRecvLength) {
    return Transmit(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci, pbRecvBuffer, pcbRecvLength);
}

}  // extern "C"
