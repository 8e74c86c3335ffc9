// Generic-text mapping for cardprobe. The tool is written once in the TCHAR style of the PC/SC API:
// with UNICODE defined (the program a Windows CE device runs) TCHAR is the 16-bit wide character,
// <winscard.h> maps the PC/SC names to their W entry points and the console and file calls below
// are wide ones; without it (pcsc-lite on Linux) everything is single-byte text.
//
// TSTR_FMT is the conversion of a TCHAR string in a _tprintf format: "%ls" in the wide build, which
// means a wide string on every C runtime, and "%s" in the single-byte build. It stands inside
// TEXT(): TEXT("Opening %" TSTR_FMT "...\n").
#pragma once

#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(UNICODE)

#define TSTR_FMT "ls"

#if defined(_WIN32)
// The device's C runtime: wchar_t is its 16-bit character.
#include <cwchar>
#define _tmain wmain
#define _tprintf wprintf
#define _tfopen _wfopen
#define _fgetts fgetws
#define _fgettc fgetwc
#define _tcslen wcslen
#define _tcschr wcschr
#define _tcstol wcstol
#define _TEOF WEOF
typedef wint_t _TINT;
#else
// The emulated device on a host whose wchar_t is wider: the tool's own wide console calls.
#define CARDPROBE_WIDE_CONSOLE 1
#include "wide_console.h"
#define _tmain wmain
#define _tprintf WidePrintf
#define _tfopen WideOpen
#define _fgetts WideGets
#define _fgettc WideGetc
#define _tcslen WideLength
#define _tcschr WideFind
#define _tcstol WideToLong
#define _TEOF WIDE_EOF
typedef int _TINT;
#endif

#else

#define TSTR_FMT "s"

#ifndef TEXT
typedef char TCHAR;
#define TEXT(quote) quote
#endif
#define _tmain main
#define _tprintf printf
#define _tfopen fopen
#define _fgetts fgets
#define _fgettc fgetc
#define _tcslen strlen
#define _tcschr strchr
#define _tcstol strtol
#define _TEOF EOF
typedef int _TINT;

#endif
