// The reader list: the PC/SC multi-string of reader names (each name ends with a null, the list
// with an empty name), printed with an index and copied for the rest of the run.
#include "probe_steps.h"

// Prints each name of the multi-string with its index and returns how many there are. Stops at
// the end of the buffer even when the list's closing empty name is missing.
static int PrintReaderNames(const TCHAR* multiString, size_t capacity) {
    int count = 0;
    for (size_t at = 0; at < capacity && multiString[at] != 0; at += _tcslen(multiString + at) + 1) {
        _tprintf(TEXT("Reader %d: %" TSTR "\n"), count, multiString + at);
        count++;
    }
    return count;
}

static StepOutcome CopyReaderNames(const TCHAR* multiString, int count, ReaderList* readers) {
    readers->names = static_cast<TCHAR**>(calloc(static_cast<size_t>(count), sizeof(TCHAR*)));
    if (readers->names == nullptr) {
        return STEP_NO_MEMORY;
    }
    readers->count = count;
    const TCHAR* name = multiString;
    for (int i = 0; i < count; i++) {
        size_t length = _tcslen(name);
        readers->names[i] = AllocateText(static_cast<DWORD>(length));
        if (readers->names[i] == nullptr) {
            return STEP_NO_MEMORY;
        }
        memcpy(readers->names[i], name, length * sizeof(TCHAR));
        name += length + 1;
    }
    return STEP_DONE;
}

StepOutcome ListReaders(SCARDCONTEXT context, ReaderList* readers) {
    _tprintf(TEXT("Listing the readers...\n"));
    DWORD length = 0;
    SCardListReaders(context, nullptr, nullptr, &length);  // the listing below reports any failure
    DWORD capacity = length;
    TCHAR* multiString = AllocateText(capacity);
    if (multiString == nullptr) {
        return STEP_NO_MEMORY;
    }
    StepOutcome outcome = STEP_NOTHING_FOUND;
    if (SCardListReaders(context, nullptr, multiString, &length) == SCARD_S_SUCCESS) {
        int count = PrintReaderNames(multiString, capacity);
        if (count > 0) {
            outcome = CopyReaderNames(multiString, count, readers);
        }
    }
    free(multiString);
    return outcome;
}

void FreeReaderNames(ReaderList* readers) {
    for (int i = 0; i < readers->count; i++) {
        free(readers->names[i]);
    }
    free(readers->names);
    readers->names = nullptr;
    readers->count = 0;
}
