// The PC/SC library's calls for drivers: a driver introduces the name of each reader slot it
// serves, with the stream device behind it, and forgets it when the slot goes away. The names
// are kept by the platform's resource manager.
#include "manager/reader_names.h"

extern "C" {

LONG SCardIntroduceReaderW(ULONG_PTR context, LPCWSTR readerName, LPCWSTR deviceName) {
    return ceplatform::IntroduceReaderName(context, readerName, deviceName);
}

LONG SCardForgetReaderW(ULONG_PTR context, LPCWSTR readerName) {
    return ceplatform::ForgetReaderName(context, readerName);
}

}  // extern "C"
