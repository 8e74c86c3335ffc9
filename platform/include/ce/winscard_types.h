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
typedef char* LPTSTR;
typedef const char* LPCTSTR;

#endif
