// Introduction and withdrawal of reader names through the platform's PC/SC library. The library
// is loaded at the first introduction and stays loaded for the life of the process; a failed load
// is tried again at the next one. Both results are only advisory: an instance works without its
// PC/SC name.
#include "reader_name.h"

#include <ntstatus.h>

namespace {

typedef LONG (*IntroduceReaderEntry)(ULONG_PTR context, LPCWSTR readerName, LPCWSTR deviceName);
typedef LONG (*ForgetReaderEntry)(ULONG_PTR context, LPCWSTR readerName);

const WCHAR PCSC_LIBRARY[] = TEXT("WINSCARD.DLL");
const WCHAR INTRODUCE_ENTRY[] = TEXT("SCardIntroduceReaderW");
const WCHAR FORGET_ENTRY[] = TEXT("SCardForgetReaderW");
// Drivers introduce their readers without a resource-manager context.
const ULONG_PTR NO_CONTEXT = 0;

IntroduceReaderEntry introduceReader = NULL;
ForgetReaderEntry forgetReader = NULL;

void LoadPcscEntries(void) {
    HMODULE library = LoadLibrary(PCSC_LIBRARY);
    if (library == NULL) {
        return;
    }
    introduceReader = reinterpret_cast<IntroduceReaderEntry>(GetProcAddress(library, INTRODUCE_ENTRY));
    forgetReader = reinterpret_cast<ForgetReaderEntry>(GetProcAddress(library, FORGET_ENTRY));
}

NTSTATUS AnswerStatus(LONG answer) {
    return answer == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS IntroduceReader(LPCWSTR readerName, LPCWSTR deviceName) {
    if (introduceReader == NULL) {
        LoadPcscEntries();
    }
    if (introduceReader == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return AnswerStatus(introduceReader(NO_CONTEXT, readerName, deviceName));
}

NTSTATUS ForgetReader(LPCWSTR readerName) {
    if (forgetReader == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return AnswerStatus(forgetReader(NO_CONTEXT, readerName));
}
