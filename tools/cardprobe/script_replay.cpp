// Replaying a command script: each command is sent to the card inside the caller's transaction,
// and its response is shown and compared with the expected one that follows it in the file.
#include "script_reader.h"

namespace {

// Reads the next line that is not a comment and that `accept` takes. False at the end of the file
// or after a read error, which is reported with `readError`.
template <typename Accept>
bool FindLine(FILE* file, TCHAR* line, const TCHAR* readError, Accept accept) {
    while (!feof(file)) {
        if (_fgetts(line, SCRIPT_LINE_CHARS, file) == nullptr) {
            if (ferror(file)) {
                _tprintf(TEXT("%" TSTR), readError);
            }
            return false;
        }
        if (line[0] != TEXT(';') && accept(line)) {
            return true;
        }
    }
    return false;
}

// Sends one command and shows and checks the card's answer.
void RunCommand(SCARDHANDLE card, const SCARD_IO_REQUEST* sendHeader, const BYTE* command,
                size_t commandLength, const TCHAR* expected) {
    _tprintf(TEXT("Command:\n"));
    DumpBytes(command, commandLength);
    BYTE response[APDU_BUFFER_BYTES];
    DWORD responseLength = APDU_BUFFER_BYTES;
    LONG result = SCardTransmit(card, sendHeader, command, static_cast<DWORD>(commandLength), nullptr,
                                response, &responseLength);
    if (result != SCARD_S_SUCCESS) {
        _tprintf(TEXT("Error: SCardTransmit failed with error 0x%08lx\n"), PcscValue(result));
        return;
    }
    // A length beyond the buffer cannot be real data; never read past what was given.
    size_t received = responseLength < APDU_BUFFER_BYTES ? responseLength : APDU_BUFFER_BYTES;
    _tprintf(TEXT("Response:\n"));
    DumpBytes(response, received);
    if (MatchExpected(expected, response, received) == 0) {
        _tprintf(TEXT("Compare OK\n"));
    } else {
        _tprintf(TEXT("Error: unexpected response\n"));
    }
}

}  // namespace

bool ReplayScript(const TCHAR* path, SCARDHANDLE card, const SCARD_IO_REQUEST* sendHeader) {
    _tprintf(TEXT("Opening %" TSTR "...\n"), path);
    FILE* file = _tfopen(path, TEXT("r"));
    if (file == nullptr) {
        _tprintf(TEXT("Error: file not found\n"));
        return false;
    }
    TCHAR line[SCRIPT_LINE_CHARS];
    BYTE command[APDU_BUFFER_BYTES];
    size_t commandLength = 0;
    auto isCommand = [&](const TCHAR* text) {
        commandLength = ParseHexLine(text, command, APDU_BUFFER_BYTES);
        return commandLength > 0;
    };
    auto isResponse = [](const TCHAR* text) { return CountPatternChars(text) > 0; };
    while (!feof(file)) {
        if (!FindLine(file, line, TEXT("Error: cannot load card command from file\n"), isCommand) ||
            !FindLine(file, line, TEXT("Error: cannot load response from file\n"), isResponse)) {
            break;
        }
        RunCommand(card, sendHeader, command, commandLength, line);
    }
    fclose(file);
    return true;
}
