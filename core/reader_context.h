// The reader context: everything the smart-card request layer knows about one reader slot (the
// request being served, the card's and the reader's capabilities, the card state, the frame
// buffers, the T=1 state, the lock and events), and the table of reader operations through which
// it reaches the reader.
#pragma once

#include <windows.h>
#include <ntstatus.h>
#include <winsmcrd.h>

// The success test of NTSTATUS values; the device's user-mode headers do not offer it.
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif

struct ReaderContext;
struct CcidSlot;

typedef NTSTATUS (*ReaderOperation)(ReaderContext* context);

const DWORD READER_CONTEXT_VERSION = 0x150;
const DWORD READER_CONTEXT_MIN_VERSION = 0x100;
const DWORD MIN_FRAME_BUFFER_SIZE = 288;
const DWORD MAX_ATR_LENGTH = 64;
const DWORD MAX_HISTORICAL_LENGTH = 16;
const DWORD VENDOR_TEXT_SIZE = 32;

// Reader operations; an empty entry means the operation is not supported.
struct ReaderCallbacks {
    ReaderOperation power;
    ReaderOperation transmit;
    ReaderOperation eject;
    ReaderOperation swallow;
    ReaderOperation cardTracking;
    ReaderOperation setProtocol;
    ReaderOperation confiscate;
    ReaderOperation vendorRequest;
    ReaderOperation fallbackCapabilities;
};

// One row of the ISO 7816-3 clock-rate conversion table, indexed by FI.
struct ClockRateRow {
    DWORD fi;
    DWORD fmax;  // Hz
};

// One row of the bit-rate adjustment table, indexed by DI: D = numerator / denominator.
struct BitRateRow {
    DWORD numerator;
    DWORD denominator;
};

struct CardCapabilities {
    UCHAR inverseConvention;
    DWORD etu;  // µs
    UCHAR atr[MAX_ATR_LENGTH];
    UCHAR atrLength;
    UCHAR historicalBytes[MAX_HISTORICAL_LENGTH];
    UCHAR historicalLength;
    const ClockRateRow* clockRateTable;  // 16 rows; kept across clears
    const BitRateRow* bitRateTable;      // 16 rows; kept across clears
    UCHAR fl;
    UCHAR dl;
    UCHAR ii;
    UCHAR programmingVoltage;
    UCHAR extraGuardTime;
    DWORD guardTime;  // µs
    DWORD offeredProtocols;
    DWORD activeProtocol;
    UCHAR waitingInteger;
    DWORD waitingTime;  // µs
    UCHAR ifsc;
    UCHAR cwi;
    UCHAR bwi;
    UCHAR edc;  // bit 0: CRC when set, LRC when clear
    DWORD cwt;  // µs
    DWORD bwt;  // µs
    UCHAR ptsType;  // 0 = default rate, 1 = the card's own rate
    UCHAR ptsFl;
    UCHAR ptsDl;
    DWORD ptsClock;     // kHz
    DWORD ptsDataRate;  // bit/s
};

// A list of clock frequencies (kHz) or data rates (bit/s). Count 0 or no pointer is an empty list.
struct ValueList {
    const DWORD* list;
    UCHAR count;
};

struct ReaderCapabilities {
    DWORD supportedProtocols;
    DWORD readerType;
    DWORD mechanicalCharacteristics;
    DWORD cardState;
    DWORD channelNumber;
    // defaultClock/maxClock and defaultDataRate/maxDataRate also serve as two-entry lists, so each
    // pair stays consecutive.
    DWORD defaultClock;  // kHz
    DWORD maxClock;      // kHz
    DWORD defaultDataRate;
    DWORD maxDataRate;
    DWORD maxIfsd;
    DWORD powerManagement;
    ValueList dataRates;
    ValueList clockFrequencies;
};

struct ReaderSync {
    ReaderContext* owner;
    CRITICAL_SECTION requestLock;
    HANDLE cardChangeEvent;
    HANDLE cancelWaitEvent;
};

struct T1State {
    UCHAR currentIfsc;
    UCHAR ifsd;
    DWORD receivedLength;
    DWORD sentLength;
    DWORD remainingLength;
    UCHAR rBlockError;  // 0 none, 1 EDC error, 2 other error
    UCHAR moreData;
    UCHAR nad;
    DWORD savedState;
    UCHAR retries;
    UCHAR resyncs;
    UCHAR cardSequence;
    UCHAR ownSequence;
    DWORD state;
    UCHAR wtx;
    PUCHAR replyBuffer;  // owned
    UCHAR exchangeOpen;
    UCHAR blockSize;
};

// Single-byte text of at most 32 bytes, returned without a terminator.
struct VendorText {
    USHORT length;
    CHAR text[VENDOR_TEXT_SIZE];
};

struct IfdVersion {
    USHORT build;
    UCHAR minor;
    UCHAR major;
};

// The SCARD_IO_REQUEST header (protocol and header length, 32 bits each) in front of every command
// APDU sent to the driver and every response APDU it returns.
const DWORD IO_REQUEST_HEADER_SIZE = sizeof(SCARD_IO_REQUEST);

// The request being served.
struct IoRequest {
    DWORD* bytesReturned;
    PUCHAR inputBuffer;
    DWORD inputLength;
    PUCHAR outputBuffer;
    DWORD outputLength;
    DWORD ioControlCode;
    DWORD minorCode;  // first 32-bit word of the input; 0 when the input is shorter than 4 bytes
};

struct ReaderContext {
    DWORD version;
    VendorText attrVendorName;
    VendorText attrIfdType;
    DWORD unitNumber;
    IfdVersion ifdVersion;
    VendorText ifdSerialNumber;
    ReaderCallbacks callbacks;
    CardCapabilities cardCaps;
    IoRequest ioRequest;
    ReaderSync* sync;
    ReaderCapabilities readerCaps;
    CcidSlot* slot;
    PUCHAR receiveBuffer;
    DWORD receiveBufferSize;
    DWORD receiveLength;
    PUCHAR sendBuffer;
    DWORD sendBufferSize;
    DWORD sendLength;
    T1State t1;
};

// Set-up and tear-down of the context's buffers, lock and events.
NTSTATUS ReaderContextSetUp(ReaderContext* context);
void ReaderContextTearDown(ReaderContext* context);
// Wakes one waiting IS_PRESENT/IS_ABSENT request, or the next one to wait.
void SignalCardChange(ReaderContext* context);
// Forgets the card before a new reset; keeps the two table pointers.
void ClearCardCapabilities(ReaderContext* context);
