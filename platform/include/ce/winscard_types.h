// The base types of the PC/SC application interface, with the widths the Linux PC/SC lite
// library gives them: LONG and DWORD are the C long types, so a PC/SC program built against this
// header and against pcsc-lite sees the same sizes and the same structure layouts.
//
// The emulated platform's own windows.h gives DWORD and LONG the 32-bit widths of a CE device.
// Both cannot be in force in one file, so the interface is declared in terms of PCSC_LONG and
// PCSC_DWORD, which never clash, and the generic names below are only defined for applications.
// The platform's resource manager, which sees both sides, defines
// WINSCARD_BESIDE_PLATFORM_TYPES before it includes <winscard.h>.
#pragma once

typedef long PCSC_LONG;
typedef unsigned long PCSC_DWORD;

// 16-bit wide text, as on the device: the W forms take reader names in these characters. The
// same declarations as the platform's windows.h, so both may be in force together.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

#ifndef WINSCARD_BESIDE_PLATFORM_TYPES

typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef unsigned short USHORT;
typedef unsigned char BYTE;
typedef unsigned char* LPBYTE;
typedef const unsigned char* LPCBYTE;
typedef short BOOL;
typedef unsigned short WORD;
typedef PCSC_LONG LONG;
typedef unsigned long ULONG;
typedef PCSC_DWORD DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;

// The generic text of the application: wide with UNICODE defined (a program for the device),
// single-byte without it.
#if defined(UNICODE)
typedef WCHAR TCHAR;
#define TEXT(quote) u##quote
#else
typedef char TCHAR;
#define TEXT(quote) quote
#endif
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;

#endif
