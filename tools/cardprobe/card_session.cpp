// Exercising the card in the chosen reader: connect, show the active protocol and the ATR, replay
// the command script inside a transaction, disconnect. Failures are reported and the run goes on.
#include "probe_steps.h"
#include "script_reader.h"

static void PrintProtocol(DWORD protocol) {
    if (protocol == SCARD_PROTOCOL_T0) {
        _tprintf(TEXT("Active protocol T0\n"));
    } else if (protocol == SCARD_PROTOCOL_T1) {
        _tprintf(TEXT("Active protocol T1\n"));
    } else {
        _tprintf(TEXT("Active protocol unnegotiated or unknown\n"));
    }
}

// Shows the card's ATR; false when there is no memory for the status results.
static bool ShowCardStatus(SCARDHANDLE card) {
    _tprintf(TEXT("Getting the card status...\n"));
    DWORD nameLength = 0;
    DWORD atrLength = 0;
    SCardStatus(card, nullptr, &nameLength, nullptr, nullptr, nullptr, &atrLength);  // learns the lengths
    DWORD atrCapacity = atrLength;
    TCHAR* name = AllocateText(nameLength);
    BYTE* atr = AllocateBytes(atrCapacity);
    bool haveMemory = name != nullptr && atr != nullptr;
    if (haveMemory) {
        DWORD state = 0;
        DWORD protocol = 0;
        LONG result = SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength);
        if (result != SCARD_S_SUCCESS) {
            _tprintf(TEXT("Error: SCardStatus failed with error 0x%08lx\n"), PcscValue(result));
        } else {
            _tprintf(TEXT("ATR:\n"));
            DumpBytes(atr, atrLength < atrCapacity ? atrLength : atrCapacity);
        }
    }
    free(name);
    free(atr);
    return haveMemory;
}

// Replays the script inside a transaction. The transaction is ended only when the script could
// be opened; otherwise the disconnect ends it.
static void RunScript(SCARDHANDLE card, DWORD activeProtocol, const TCHAR* scriptPath) {
    _tprintf(TEXT("Beginning the transaction...\n"));
    LONG result = SCardBeginTransaction(card);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardBeginTransaction failed with error 0x%08lx\n"), PcscValue(result));
    }
    SCARD_IO_REQUEST sendHeader;
    memset(&sendHeader, 0, sizeof sendHeader);
    sendHeader.dwProtocol = activeProtocol;
    sendHeader.cbPciLength = SEND_HEADER_LENGTH;
    if (!ReplayScript(scriptPath, card, &sendHeader)) {
        return;
    }
    _tprintf(TEXT("Ending the transaction...\n"));
    result = SCardEndTransaction(card, SCARD_LEAVE_CARD);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardEndTransaction failed with error 0x%08lx\n"), PcscValue(result));
    }
}

StepOutcome ProbeCard(SCARDCONTEXT context, const TCHAR* reader, const TCHAR* scriptPath) {
    _tprintf(TEXT("Connecting to %" TSTR "...\n"), reader);
    SCARDHANDLE card = 0;
    DWORD activeProtocol = 0;
    LONG result = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &card, &activeProtocol);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardConnect failed with error 0x%08lx\n"), PcscValue(result));
        return STEP_DONE;
    }
    PrintProtocol(activeProtocol);
    if (!ShowCardStatus(card)) {
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        return STEP_NO_MEMORY;
    }
    RunScript(card, activeProtocol, scriptPath);
    result = SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardDisconnect failed with error 0x%08lx\n"), PcscValue(result));
    }
    return STEP_DONE;
}
