// 16-bit wide text: length and conversion to single-byte text. The device's single-byte code
// page is treated as ASCII: anything above 0x7F has no single-byte form here.
#include "windows.h"

namespace {

constexpr WCHAR kLastSingleByte = 0x7F;
constexpr CHAR kDefaultChar = '?';

}  // namespace

size_t wcslen(const WCHAR* text) {
    if (text == nullptr) {
        return 0;
    }
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// With wideLength -1 the source ends at its terminator, which is converted too. With
// multiByteLength 0 the answer is the size needed and nothing is written. A destination that is
// too small gets nothing, and the answer is 0 with ERROR_INSUFFICIENT_BUFFER.
int WideCharToMultiByte(UINT, DWORD, LPCWSTR wide, int wideLength, LPSTR multiByte, int multiByteLength,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (wide == nullptr || wideLength == 0 || wideLength < -1 || multiByteLength < 0 ||
        (multiByteLength > 0 && multiByte == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t count = wideLength == -1 ? wcslen(wide) + 1 : static_cast<size_t>(wideLength);
    if (count > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (multiByteLength != 0 && count > static_cast<size_t>(multiByteLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const CHAR replacement = defaultChar != nullptr ? *defaultChar : kDefaultChar;
    bool replaced = false;
    for (size_t i = 0; i < count; ++i) {
        const bool fits = wide[i] <= kLastSingleByte;
        replaced = replaced || !fits;
        if (multiByteLength != 0) {
            multiByte[i] = fits ? static_cast<CHAR>(wide[i]) : replacement;
        }
    }
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = replaced ? TRUE : FALSE;
    }
    return static_cast<int>(count);
}
