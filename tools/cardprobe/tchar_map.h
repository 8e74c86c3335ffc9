// Generic-text mapping for cardprobe. The tool is written once in the TCHAR style of the PC/SC API:
// with UNICODE defined (a Windows CE device) TCHAR is the wide character, <winscard.h> maps the
// PC/SC names to their W entry points and the console and file calls below are the C library's
// wide ones; without it (pcsc-lite on Linux) everything is single-byte text.
#pragma once

#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// The conversion of a TCHAR string in a _tprintf format, written TEXT("%" TSTR). A wide printf
// takes %ls for a wide string on every C runtime; %s there means a narrow string on C99 runtimes.
#if defined(UNICODE)
#define TSTR "ls"
#else
#define TSTR "s"
#endif

#if defined(UNICODE)

// TCHAR and TEXT() come with the platform headers that <winscard.h> includes.
#ifndef _tmain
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
#endif

#else

#ifndef TEXT
typedef char TCHAR;
#define TEXT(quote) quote
#endif
#ifndef _tmain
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

#endif
