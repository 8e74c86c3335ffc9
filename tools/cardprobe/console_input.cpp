// The two questions of a run, answered on the console. Each answer is one typed line; what follows
// the part the question reads is discarded. When console input has ended the question is not asked
// again: the prompt line is closed and the run goes on as if the user had declined.
#include "probe_steps.h"

#include <cerrno>
#include <climits>

// Room for a typed reader index; a longer line is cut and its rest discarded.
const int TYPED_LINE_CHARS = 64;

static void DiscardRestOfLine() {
    _TINT c;
    do {
        c = _fgettc(stdin);
    } while (c != _TEOF && c != TEXT('\n'));
}

// Reads one typed line; false when console input has ended.
static bool ReadTypedLine(TCHAR* typed, int size) {
    if (_fgetts(typed, size, stdin) == nullptr) {
        return false;
    }
    if (_tcschr(typed, TEXT('\n')) == nullptr) {
        DiscardRestOfLine();
    }
    return true;
}

// Reads the signed decimal number at the start of `typed` into `selected`; text that is not a
// number leaves it as it was, and a number beyond the range of an int selects no reader.
static void ReadIndex(const TCHAR* typed, int* selected) {
    TCHAR* end = nullptr;
    errno = 0;
    long value = _tcstol(typed, &end, 10);
    if (end == typed) {
        return;
    }
    bool fits = errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
    *selected = fits ? static_cast<int>(value) : -1;
}

bool AskReaderIndex(int count, int* selected) {
    while (*selected < 0 || *selected >= count) {
        _tprintf(TEXT("Select reader: "));
        fflush(stdout);
        TCHAR typed[TYPED_LINE_CHARS];
        if (!ReadTypedLine(typed, TYPED_LINE_CHARS)) {
            _tprintf(TEXT("\n"));
            return false;
        }
        ReadIndex(typed, selected);
    }
    return true;
}

bool AskContinue() {
    for (;;) {
        _tprintf(TEXT("Continue (y/n)? "));
        fflush(stdout);
        _TINT answer = _fgettc(stdin);
        if (answer == _TEOF) {
            _tprintf(TEXT("\n"));
            return false;
        }
        if (answer != TEXT('\n')) {
            DiscardRestOfLine();
        }
        if (answer == TEXT('y') || answer == TEXT('Y')) {
            return true;
        }
        if (answer == TEXT('n') || answer == TEXT('N')) {
            return false;
        }
    }
}
