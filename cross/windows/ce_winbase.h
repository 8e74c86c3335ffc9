// The one declaration in which the CE SDK's winbase.h differs from the desktop's rather than adds
// to it: library entries are looked up by wide name (GetProcAddressW), and a Unicode program's
// GetProcAddress is that call. Forced in front of every driver source of the Windows build.
#pragma once

#include <windows.h>

extern "C" FARPROC WINAPI GetProcAddressW(HMODULE module, LPCWSTR procName);
#define GetProcAddress GetProcAddressW
