// Introduction and withdrawal of reader names through the platform's PC/SC library. The library
// is loaded at the first introduction and stays loaded for the life of the process; a failed load
// is tried again at the next one. Both results are only advisory: an instance works without its
// PC/SC name.
#include "reader_name.h"

#include <ntstatus.h>

namespace {

typedef LONG(WINAPI* IntroduceReaderEntry)(ULONG_PTR context, LPCWSTR readerName, LPCWSTR deviceName);
typedef LONG(WINAPI* ForgetReaderEntry)(ULONG_PTR context, LPCWSTR readerName);

const WCHAR PCSC_LIBRARY[] = TEXT("WINSCARD.DLL");
const WCHAR INTRODUCE_ENTRY[] = TEXT("SCardIntroduceReaderW");
const WCHAR FORGET_ENTRY[] = TEXT("SCardForgetReaderW");
// Drivers introduce their readers without a resource-manager context.
const ULONG_PTR NO_CONTEXT = 0;

IntroduceReaderEntry introduceReader = NULL;
ForgetReaderEntry forgetReader = NULL;

// An entry found by name, as the function type it is known to have. The detour through a
// parameterless function type is the one conversion between function types that compilers accept
// without a warning, whatever FARPROC is.
template <typename Entry>
Entry LookUpEntry(HMODULE library, LPCWSTR name) {
    typedef void (*AnyEntry)(void);
    return reinterpret_cast<Entry>(reinterpret_cast<AnyEntry>(GetProcAddress(library, name)));
}

void LoadPcscEntries(void) {
    HMODULE library = LoadLibrary(PCSC_LIBRARY);
    if (library == NULL) {
        return;
    }
    introduceReader = LookUpEntry<IntroduceReaderEntry>(library, INTRODUCE_ENTRY);
    forgetReader = LookUpEntry<ForgetReaderEntry>(library, FORGET_ENTRY);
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
