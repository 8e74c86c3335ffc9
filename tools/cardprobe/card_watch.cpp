// The insertion and removal test: wait for state changes of the chosen reader and report each one,
// until the user stops after a wait that failed or timed out.
#include "probe_steps.h"
#include "script_reader.h"

// Prints a change of the reader state and takes the new state as the known one.
static void ReportChange(SCARD_READERSTATE* reader) {
    if (reader->dwEventState == reader->dwCurrentState) {
        return;
    }
    _tprintf(TEXT("Status Change: 0x%08lx -> 0x%08lx\n"), PcscValue(reader->dwCurrentState),
             PcscValue(reader->dwEventState));
    if (reader->cbAtr != 0) {
        _tprintf(TEXT("ATR:\n"));
        DWORD atrLength = reader->cbAtr < sizeof reader->rgbAtr ? reader->cbAtr : sizeof reader->rgbAtr;
        DumpBytes(reader->rgbAtr, atrLength);
    }
    reader->dwCurrentState = reader->dwEventState;
}

void WatchReader(SCARDCONTEXT context, const TCHAR* reader) {
    _tprintf(TEXT("Please insert/remove the card within 10 seconds...\n"));
    SCARD_READERSTATE state;
    memset(&state, 0, sizeof state);
    state.szReader = reader;  // current state 0, unaware: the first wait returns the present state
    for (;;) {
        fflush(stdout);  // show every change while the next wait blocks
        LONG result = SCardGetStatusChange(context, WATCH_TIMEOUT_MS, &state, 1);
        if (result == SCARD_S_SUCCESS) {
            ReportChange(&state);
            continue;
        }
        _tprintf(TEXT("Error: SCardGetStatusChange failed with error 0x%08lx\n"), PcscValue(result));
        if (!AskContinue()) {
            return;
        }
    }
}
