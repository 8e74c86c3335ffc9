// The PC/SC application interface of the emulated device ("WINSCARD.DLL"): the published
// smart-card API as a Windows CE application calls it, with the names, types and values of the
// Linux PC/SC lite library, so that one application source builds against either. Calls that take
// or give text come in a W form (16-bit characters, reader names and lengths counted in them) and
// an A form (single-byte text); the plain name is the W form with UNICODE defined, the A form
// without it.
//
// What the resource manager reports, beyond the published interface:
// - SCardConnect powers a card that is not powered (cold reset) and selects a protocol from the
//   preferred ones; a reader without a card gives SCARD_E_NO_SMARTCARD. Share modes SHARED and
//   EXCLUSIVE are served; DIRECT is refused with SCARD_E_INVALID_VALUE.
// - A card is powered as soon as the resource manager sees it, so that its ATR can be reported.
// - SCardGetStatusChange reports SCARD_STATE_EMPTY, SCARD_STATE_PRESENT (with SCARD_STATE_MUTE
//   when the card does not answer its reset, SCARD_STATE_INUSE / SCARD_STATE_EXCLUSIVE while it is
//   connected), SCARD_STATE_UNAVAILABLE while the reader's device cannot be used, and
//   SCARD_STATE_UNKNOWN for a name that is not (or no longer) a reader, and SCARD_STATE_CHANGED
//   where the state differs from the caller's. The upper 16 bits count the card insertions and
//   removals seen since the reader appeared. A wait that runs out gives SCARD_E_TIMEOUT.
// - When a reader goes away, its waits end at once with SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED
//   and its card handles answer SCARD_E_READER_UNAVAILABLE (SCardDisconnect still frees them).
//   A handle whose card was removed answers SCARD_W_REMOVED_CARD; one whose card another handle
//   reset or powered down answers SCARD_W_RESET_CARD, until SCardReconnect acknowledges it.
// - SCardReconnect with SCARD_RESET_CARD warm-resets the card, with SCARD_UNPOWER_CARD powers it
//   down and up again (cold reset), and selects a protocol from the new preferred ones.
// - SCardControl hands its control code to the reader's driver unchanged: the codes of
//   SCARD_CTL_CODE() are the driver's I/O controls (vendor escape SCARD_CTL_CODE(3500) among
//   them), with the driver's answer and its length. The card waits, the power request and the
//   protocol selection are the resource manager's own (SCardReconnect serves the latter two) and
//   are refused with SCARD_E_UNSUPPORTED_FEATURE, as is a code the driver does not accept; a
//   request the reader fails (an escape the reader model does not serve) gives
//   SCARD_E_NOT_TRANSACTED.
// - SCardGetAttrib and SCardSetAttrib reach the driver's attributes; one it does not answer gives
//   SCARD_E_UNSUPPORTED_FEATURE.
// - With a length of SCARD_AUTOALLOCATE, SCardListReaders, SCardListReaderGroups and
//   SCardGetAttrib store a pointer to memory they allocate, which SCardFreeMemory releases.
// - Transactions exclude other handles of the reader: a second SCardBeginTransaction waits, and
//   their transmits meanwhile get SCARD_E_SHARING_VIOLATION.
#pragma once

#include "winscard_types.h"

typedef PCSC_LONG SCARDCONTEXT;
typedef SCARDCONTEXT* PSCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef PCSC_LONG SCARDHANDLE;
typedef SCARDHANDLE* PSCARDHANDLE;
typedef SCARDHANDLE* LPSCARDHANDLE;

#define MAX_ATR_SIZE 33
#define MAX_READERNAME 128
#define MAX_BUFFER_SIZE 264
#define MAX_BUFFER_SIZE_EXTENDED (4 + 3 + (1 << 16) + 3 + 2)

// The protocol header in front of a command and a response.
struct PCSC_IO_REQUEST {
    PCSC_DWORD dwProtocol;
    PCSC_DWORD cbPciLength;
};

// One reader in a SCardGetStatusChange call.
typedef struct {
    const char* szReader;
    void* pvUserData;
    PCSC_DWORD dwCurrentState;
    PCSC_DWORD dwEventState;
    PCSC_DWORD cbAtr;
    unsigned char rgbAtr[MAX_ATR_SIZE];
} SCARD_READERSTATEA, *LPSCARD_READERSTATEA;

typedef struct {
    const WCHAR* szReader;
    void* pvUserData;
    PCSC_DWORD dwCurrentState;
    PCSC_DWORD dwEventState;
    PCSC_DWORD cbAtr;
    unsigned char rgbAtr[MAX_ATR_SIZE];
} SCARD_READERSTATEW, *LPSCARD_READERSTATEW;

#if defined(UNICODE)
typedef SCARD_READERSTATEW SCARD_READERSTATE;
#else
typedef SCARD_READERSTATEA SCARD_READERSTATE;
#endif
typedef SCARD_READERSTATE* LPSCARD_READERSTATE;

// A length of SCARD_AUTOALLOCATE asks the call to allocate the result (SCardFreeMemory).
#define SCARD_AUTOALLOCATE ((PCSC_DWORD)(-1))

// The group every reader belongs to.
#define SCARD_DEFAULT_READERS "SCard$DefaultReaders\0"

// ---- Result codes ---------------------------------------------------------------------------------
#define SCARD_S_SUCCESS ((PCSC_LONG)0x00000000)
#define SCARD_F_INTERNAL_ERROR ((PCSC_LONG)0x80100001)
#define SCARD_E_CANCELLED ((PCSC_LONG)0x80100002)
#define SCARD_E_INVALID_HANDLE ((PCSC_LONG)0x80100003)
#define SCARD_E_INVALID_PARAMETER ((PCSC_LONG)0x80100004)
#define SCARD_E_INVALID_TARGET ((PCSC_LONG)0x80100005)
#define SCARD_E_NO_MEMORY ((PCSC_LONG)0x80100006)
#define SCARD_F_WAITED_TOO_LONG ((PCSC_LONG)0x80100007)
#define SCARD_E_INSUFFICIENT_BUFFER ((PCSC_LONG)0x80100008)
#define SCARD_E_UNKNOWN_READER ((PCSC_LONG)0x80100009)
#define SCARD_E_TIMEOUT ((PCSC_LONG)0x8010000A)
#define SCARD_E_SHARING_VIOLATION ((PCSC_LONG)0x8010000B)
#define SCARD_E_NO_SMARTCARD ((PCSC_LONG)0x8010000C)
#define SCARD_E_UNKNOWN_CARD ((PCSC_LONG)0x8010000D)
#define SCARD_E_CANT_DISPOSE ((PCSC_LONG)0x8010000E)
#define SCARD_E_PROTO_MISMATCH ((PCSC_LONG)0x8010000F)
#define SCARD_E_NOT_READY ((PCSC_LONG)0x80100010)
#define SCARD_E_INVALID_VALUE ((PCSC_LONG)0x80100011)
#define SCARD_E_SYSTEM_CANCELLED ((PCSC_LONG)0x80100012)
#define SCARD_F_COMM_ERROR ((PCSC_LONG)0x80100013)
#define SCARD_F_UNKNOWN_ERROR ((PCSC_LONG)0x80100014)
#define SCARD_E_INVALID_ATR ((PCSC_LONG)0x80100015)
#define SCARD_E_NOT_TRANSACTED ((PCSC_LONG)0x80100016)
#define SCARD_E_READER_UNAVAILABLE ((PCSC_LONG)0x80100017)
#define SCARD_P_SHUTDOWN ((PCSC_LONG)0x80100018)
#define SCARD_E_PCI_TOO_SMALL ((PCSC_LONG)0x80100019)
#define SCARD_E_READER_UNSUPPORTED ((PCSC_LONG)0x8010001A)
#define SCARD_E_DUPLICATE_READER ((PCSC_LONG)0x8010001B)
#define SCARD_E_CARD_UNSUPPORTED ((PCSC_LONG)0x8010001C)
#define SCARD_E_NO_SERVICE ((PCSC_LONG)0x8010001D)
#define SCARD_E_SERVICE_STOPPED ((PCSC_LONG)0x8010001E)
#define SCARD_E_UNEXPECTED ((PCSC_LONG)0x8010001F)
#define SCARD_E_UNSUPPORTED_FEATURE ((PCSC_LONG)0x8010001F)
#define SCARD_E_ICC_INSTALLATION ((PCSC_LONG)0x80100020)
#define SCARD_E_ICC_CREATEORDER ((PCSC_LONG)0x80100021)
#define SCARD_E_DIR_NOT_FOUND ((PCSC_LONG)0x80100023)
#define SCARD_E_FILE_NOT_FOUND ((PCSC_LONG)0x80100024)
#define SCARD_E_NO_DIR ((PCSC_LONG)0x80100025)
#define SCARD_E_NO_FILE ((PCSC_LONG)0x80100026)
#define SCARD_E_NO_ACCESS ((PCSC_LONG)0x80100027)
#define SCARD_E_WRITE_TOO_MANY ((PCSC_LONG)0x80100028)
#define SCARD_E_BAD_SEEK ((PCSC_LONG)0x80100029)
#define SCARD_E_INVALID_CHV ((PCSC_LONG)0x8010002A)
#define SCARD_E_UNKNOWN_RES_MNG ((PCSC_LONG)0x8010002B)
#define SCARD_E_NO_SUCH_CERTIFICATE ((PCSC_LONG)0x8010002C)
#define SCARD_E_CERTIFICATE_UNAVAILABLE ((PCSC_LONG)0x8010002D)
#define SCARD_E_NO_READERS_AVAILABLE ((PCSC_LONG)0x8010002E)
#define SCARD_E_COMM_DATA_LOST ((PCSC_LONG)0x8010002F)
#define SCARD_E_NO_KEY_CONTAINER ((PCSC_LONG)0x80100030)
#define SCARD_E_SERVER_TOO_BUSY ((PCSC_LONG)0x80100031)
#define SCARD_W_UNSUPPORTED_CARD ((PCSC_LONG)0x80100065)
#define SCARD_W_UNRESPONSIVE_CARD ((PCSC_LONG)0x80100066)
#define SCARD_W_UNPOWERED_CARD ((PCSC_LONG)0x80100067)
#define SCARD_W_RESET_CARD ((PCSC_LONG)0x80100068)
#define SCARD_W_REMOVED_CARD ((PCSC_LONG)0x80100069)
#define SCARD_W_SECURITY_VIOLATION ((PCSC_LONG)0x8010006A)
#define SCARD_W_WRONG_CHV ((PCSC_LONG)0x8010006B)
#define SCARD_W_CHV_BLOCKED ((PCSC_LONG)0x8010006C)
#define SCARD_W_EOF ((PCSC_LONG)0x8010006D)
#define SCARD_W_CANCELLED_BY_USER ((PCSC_LONG)0x8010006E)
#define SCARD_W_CARD_NOT_AUTHENTICATED ((PCSC_LONG)0x8010006F)

// ---- Arguments ------------------------------------------------------------------------------------
#define SCARD_SCOPE_USER 0x0000
#define SCARD_SCOPE_TERMINAL 0x0001
#define SCARD_SCOPE_SYSTEM 0x0002

#define SCARD_SHARE_EXCLUSIVE 0x0001
#define SCARD_SHARE_SHARED 0x0002
#define SCARD_SHARE_DIRECT 0x0003

#define SCARD_LEAVE_CARD 0x0000
#define SCARD_RESET_CARD 0x0001
#define SCARD_UNPOWER_CARD 0x0002
#define SCARD_EJECT_CARD 0x0003

// Reader states of SCardGetStatusChange.
#define SCARD_STATE_UNAWARE 0x0000
#define SCARD_STATE_IGNORE 0x0001
#define SCARD_STATE_CHANGED 0x0002
#define SCARD_STATE_UNKNOWN 0x0004
#define SCARD_STATE_UNAVAILABLE 0x0008
#define SCARD_STATE_EMPTY 0x0010
#define SCARD_STATE_PRESENT 0x0020
#define SCARD_STATE_ATRMATCH 0x0040
#define SCARD_STATE_EXCLUSIVE 0x0080
#define SCARD_STATE_INUSE 0x0100
#define SCARD_STATE_MUTE 0x0200
#define SCARD_STATE_UNPOWERED 0x0400

// The card-state bits of SCardStatus and the protocol bits share their names with the smart-card
// device interface of the platform's drivers (winsmcrd.h), which gives them other values; beside
// it the resource manager uses its own names for the application's values.
#ifndef WINSCARD_BESIDE_PLATFORM_TYPES

#define SCARD_UNKNOWN 0x0001
#define SCARD_ABSENT 0x0002
#define SCARD_PRESENT 0x0004
#define SCARD_SWALLOWED 0x0008
#define SCARD_POWERED 0x0010
#define SCARD_NEGOTIABLE 0x0020
#define SCARD_SPECIFIC 0x0040

#define SCARD_PROTOCOL_UNDEFINED 0x0000
#define SCARD_PROTOCOL_UNSET SCARD_PROTOCOL_UNDEFINED
#define SCARD_PROTOCOL_T0 0x0001
#define SCARD_PROTOCOL_T1 0x0002
#define SCARD_PROTOCOL_RAW 0x0004
#define SCARD_PROTOCOL_T15 0x0008
#define SCARD_PROTOCOL_ANY (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

#ifndef INFINITE
#define INFINITE 0xFFFFFFFF
#endif

// Control codes of the smart-card device type; the driver's own codes, passed on by SCardControl.
#define SCARD_CTL_CODE(code) (0x00310000 | ((code) << 2))

// Attributes of SCardGetAttrib and SCardSetAttrib.
#define SCARD_ATTR_VALUE(attributeClass, tag) ((((PCSC_DWORD)(attributeClass)) << 16) | ((PCSC_DWORD)(tag)))
#define SCARD_CLASS_VENDOR_INFO 1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL 3
#define SCARD_CLASS_POWER_MGMT 4
#define SCARD_CLASS_SECURITY 5
#define SCARD_CLASS_MECHANICAL 6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL 8
#define SCARD_CLASS_ICC_STATE 9
#define SCARD_CLASS_SYSTEM 0x7FFF

#define SCARD_ATTR_VENDOR_NAME SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_CHANNEL_ID SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110)
#define SCARD_ATTR_ASYNC_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120)
#define SCARD_ATTR_DEFAULT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121)
#define SCARD_ATTR_MAX_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122)
#define SCARD_ATTR_DEFAULT_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123)
#define SCARD_ATTR_MAX_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124)
#define SCARD_ATTR_MAX_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125)
#define SCARD_ATTR_SYNC_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0126)
#define SCARD_ATTR_POWER_MGMT_SUPPORT SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131)
#define SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0140)
#define SCARD_ATTR_USER_AUTH_INPUT_DEVICE SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0142)
#define SCARD_ATTR_CHARACTERISTICS SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150)
#define SCARD_ATTR_CURRENT_PROTOCOL_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201)
#define SCARD_ATTR_CURRENT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202)
#define SCARD_ATTR_CURRENT_F SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203)
#define SCARD_ATTR_CURRENT_D SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204)
#define SCARD_ATTR_CURRENT_N SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205)
#define SCARD_ATTR_CURRENT_W SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206)
#define SCARD_ATTR_CURRENT_IFSC SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207)
#define SCARD_ATTR_CURRENT_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208)
#define SCARD_ATTR_CURRENT_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209)
#define SCARD_ATTR_CURRENT_CWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020A)
#define SCARD_ATTR_CURRENT_EBC_ENCODING SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020B)
#define SCARD_ATTR_EXTENDED_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020C)
#define SCARD_ATTR_ICC_PRESENCE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300)
#define SCARD_ATTR_ICC_INTERFACE_STATUS SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301)
#define SCARD_ATTR_CURRENT_IO_STATE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302)
#define SCARD_ATTR_ATR_STRING SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_ICC_TYPE_PER_ATR SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304)
#define SCARD_ATTR_ESC_RESET SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA000)
#define SCARD_ATTR_ESC_CANCEL SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA003)
#define SCARD_ATTR_ESC_AUTHREQUEST SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA005)
#define SCARD_ATTR_MAXINPUT SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA007)
#define SCARD_ATTR_DEVICE_UNIT SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001)
#define SCARD_ATTR_DEVICE_IN_USE SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002)
#define SCARD_ATTR_DEVICE_FRIENDLY_NAME_A SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003)
#define SCARD_ATTR_DEVICE_SYSTEM_NAME_A SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0004)
#define SCARD_ATTR_DEVICE_FRIENDLY_NAME_W SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0005)
#define SCARD_ATTR_DEVICE_SYSTEM_NAME_W SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0006)
#define SCARD_ATTR_SUPRESS_T1_IFS_REQUEST SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0007)

typedef struct PCSC_IO_REQUEST SCARD_IO_REQUEST;
typedef SCARD_IO_REQUEST* PSCARD_IO_REQUEST;
typedef SCARD_IO_REQUEST* LPSCARD_IO_REQUEST;
typedef const SCARD_IO_REQUEST* LPCSCARD_IO_REQUEST;

#endif

#ifdef __cplusplus
extern "C" {
#endif

// The protocol headers of T=0, T=1 and raw exchanges.
extern const struct PCSC_IO_REQUEST g_rgSCardT0Pci;
extern const struct PCSC_IO_REQUEST g_rgSCardT1Pci;
extern const struct PCSC_IO_REQUEST g_rgSCardRawPci;
#define SCARD_PCI_T0 (&g_rgSCardT0Pci)
#define SCARD_PCI_T1 (&g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&g_rgSCardRawPci)

PCSC_LONG SCardEstablishContext(PCSC_DWORD dwScope, const void* pvReserved1, const void* pvReserved2,
                                SCARDCONTEXT* phContext);
PCSC_LONG SCardReleaseContext(SCARDCONTEXT hContext);
PCSC_LONG SCardIsValidContext(SCARDCONTEXT hContext);
// Ends the SCardGetStatusChange calls waiting on the context with SCARD_E_CANCELLED.
PCSC_LONG SCardCancel(SCARDCONTEXT hContext);

// Frees what a call with SCARD_AUTOALLOCATE allocated.
PCSC_LONG SCardFreeMemory(SCARDCONTEXT hContext, const void* pvMem);

// With mszGroups NULL only *pcchGroups is set: the characters the list needs.
PCSC_LONG SCardListReaderGroupsA(SCARDCONTEXT hContext, char* mszGroups, PCSC_DWORD* pcchGroups);
PCSC_LONG SCardListReaderGroupsW(SCARDCONTEXT hContext, WCHAR* mszGroups, PCSC_DWORD* pcchGroups);

// With mszReaders NULL only *pcchReaders is set: the characters the list needs.
PCSC_LONG SCardListReadersA(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders, PCSC_DWORD* pcchReaders);
PCSC_LONG SCardListReadersW(SCARDCONTEXT hContext, const WCHAR* mszGroups, WCHAR* mszReaders,
                            PCSC_DWORD* pcchReaders);

PCSC_LONG SCardConnectA(SCARDCONTEXT hContext, const char* szReader, PCSC_DWORD dwShareMode,
                        PCSC_DWORD dwPreferredProtocols, SCARDHANDLE* phCard, PCSC_DWORD* pdwActiveProtocol);
PCSC_LONG SCardConnectW(SCARDCONTEXT hContext, const WCHAR* szReader, PCSC_DWORD dwShareMode,
                        PCSC_DWORD dwPreferredProtocols, SCARDHANDLE* phCard, PCSC_DWORD* pdwActiveProtocol);
PCSC_LONG SCardReconnect(SCARDHANDLE hCard, PCSC_DWORD dwShareMode, PCSC_DWORD dwPreferredProtocols,
                         PCSC_DWORD dwInitialization, PCSC_DWORD* pdwActiveProtocol);
PCSC_LONG SCardDisconnect(SCARDHANDLE hCard, PCSC_DWORD dwDisposition);

PCSC_LONG SCardBeginTransaction(SCARDHANDLE hCard);
PCSC_LONG SCardEndTransaction(SCARDHANDLE hCard, PCSC_DWORD dwDisposition);

// With szReaderName or pbAtr NULL only the length behind it is set.
PCSC_LONG SCardStatusA(SCARDHANDLE hCard, char* szReaderName, PCSC_DWORD* pcchReaderLen, PCSC_DWORD* pdwState,
                       PCSC_DWORD* pdwProtocol, unsigned char* pbAtr, PCSC_DWORD* pcbAtrLen);
PCSC_LONG SCardStatusW(SCARDHANDLE hCard, WCHAR* szReaderName, PCSC_DWORD* pcchReaderLen, PCSC_DWORD* pdwState,
                       PCSC_DWORD* pdwProtocol, unsigned char* pbAtr, PCSC_DWORD* pcbAtrLen);

PCSC_LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, PCSC_DWORD dwTimeout, SCARD_READERSTATEA* rgReaderStates,
                                PCSC_DWORD cReaders);
PCSC_LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, PCSC_DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                                PCSC_DWORD cReaders);

PCSC_LONG SCardControl(SCARDHANDLE hCard, PCSC_DWORD dwControlCode, const void* pbSendBuffer, PCSC_DWORD cbSendLength,
                       void* pbRecvBuffer, PCSC_DWORD cbRecvLength, PCSC_DWORD* lpBytesReturned);

// With pbAttr NULL only *pcbAttrLen is set: the bytes the value needs.
PCSC_LONG SCardGetAttrib(SCARDHANDLE hCard, PCSC_DWORD dwAttrId, unsigned char* pbAttr, PCSC_DWORD* pcbAttrLen);
PCSC_LONG SCardSetAttrib(SCARDHANDLE hCard, PCSC_DWORD dwAttrId, const unsigned char* pbAttr, PCSC_DWORD cbAttrLen);

PCSC_LONG SCardTransmit(SCARDHANDLE hCard, const struct PCSC_IO_REQUEST* pioSendPci, const unsigned char* pbSendBuffer,
                        PCSC_DWORD cbSendLength, struct PCSC_IO_REQUEST* pioRecvPci, unsigned char* pbRecvBuffer,
                        PCSC_DWORD* pcbRecvLength);

#ifdef __cplusplus
}
#endif

#if defined(UNICODE)
#define SCardListReaderGroups SCardListReaderGroupsW
#define SCardListReaders SCardListReadersW
#define SCardConnect SCardConnectW
#define SCardStatus SCardStatusW
#define SCardGetStatusChange SCardGetStatusChangeW
#else
#define SCardListReaderGroups SCardListReaderGroupsA
#define SCardListReaders SCardListReadersA
#define SCardConnect SCardConnectA
#define SCardStatus SCardStatusA
#define SCardGetStatusChange SCardGetStatusChangeA
#endif
