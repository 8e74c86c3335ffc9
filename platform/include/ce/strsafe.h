// Bounded wide-text formatting.
#pragma once

#include "windows.h"

typedef LONG HRESULT;
#define S_OK ((HRESULT)0)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// printf-style formatting into at most `capacity` wide characters, terminator included: %s (wide
// text), %c (a character), %d, %u, %x, %X (32-bit values), %% with an optional width and '0' flag.
// A longer result is cut and terminated, and the answer is STRSAFE_E_INSUFFICIENT_BUFFER. Any other
// conversion, or a missing destination or capacity, answers STRSAFE_E_INVALID_PARAMETER (with an
// empty text when there is a destination).
HRESULT StringCchPrintfW(LPWSTR destination, size_t capacity, LPCWSTR format, ...);
