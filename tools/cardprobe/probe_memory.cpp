// Heap room for the texts and byte lists that the PC/SC calls fill. Each block has one extra
// zero-filled element, so a text always ends in a null even when the call fills its whole length.
#include "probe_steps.h"

#include <cstdint>

template <typename Element>
static Element* AllocateWithTerminator(DWORD count) {
    if (static_cast<unsigned long long>(count) >= SIZE_MAX / sizeof(Element)) {
        return nullptr;
    }
    return static_cast<Element*>(calloc(static_cast<size_t>(count) + 1, sizeof(Element)));
}

TCHAR* AllocateText(DWORD count) {
    return AllocateWithTerminator<TCHAR>(count);
}

BYTE* AllocateBytes(DWORD count) {
    return AllocateWithTerminator<BYTE>(count);
}
