// cardprobe: exercises a smart-card reader end to end through PC/SC. It lists the readers, connects
// to the card in the one the user picks, shows the protocol and the ATR, replays a command script
// and compares every response, then reports card insertions and removals in that reader.
//
// usage: cardprobe <filename>
// Exit status 1 when the script argument is missing, the PC/SC context cannot be established or
// memory runs out; 0 otherwise, whatever the card or the reader did.
#include "probe_steps.h"
#include "script_reader.h"

const int EXIT_DONE = 0;
const int EXIT_FAILED = 1;

// Lets the user pick a reader, exercises its card and watches it. STEP_NOTHING_FOUND when there
// is no reader to pick.
static StepOutcome ProbeReaders(SCARDCONTEXT context, const TCHAR* scriptPath, ReaderList* readers) {
    StepOutcome outcome = ListReaders(context, readers);
    if (outcome != STEP_DONE) {
        return outcome;
    }
    int selected = -1;
    if (!AskReaderIndex(readers->count, &selected)) {
        return STEP_DONE;
    }
    const TCHAR* reader = readers->names[selected];
    outcome = ProbeCard(context, reader, scriptPath);
    if (outcome == STEP_DONE) {
        WatchReader(context, reader);
    }
    return outcome;
}

int _tmain(int argc, TCHAR* argv[]) {
    printf("APDU Test for Windows CE\n");
    if (argc < 2) {
        printf("Usage: cardprobe <filename>\n");
        return EXIT_FAILED;
    }
    _tprintf(TEXT("Establishing the context...\n"));
    SCARDCONTEXT context = 0;
    LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardEstablishContext failed with error 0x%08lx\n"), PcscValue(result));
        return EXIT_FAILED;
    }
    ReaderList readers = {nullptr, 0};
    StepOutcome outcome = ProbeReaders(context, argv[1], &readers);
    if (outcome == STEP_NO_MEMORY) {
        _tprintf(TEXT("Error: not enough memory\n"));
        SCardReleaseContext(context);
        FreeReaderNames(&readers);
        return EXIT_FAILED;
    }
    if (outcome == STEP_NOTHING_FOUND) {
        _tprintf(TEXT("Error: reader not found\n"));
    }
    _tprintf(TEXT("Releasing the context...\n"));
    result = SCardReleaseContext(context);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardReleaseContext failed with error 0x%08lx\n"), PcscValue(result));
    }
    FreeReaderNames(&readers);
    return EXIT_DONE;
}
