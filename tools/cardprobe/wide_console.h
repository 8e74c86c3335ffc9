// The C runtime's wide-character console and file calls, as a Windows CE program has them, for the
// wide build on a host whose wchar_t is not the device's 16-bit character: texts are WCHAR
// (char16_t) here and go to and from the byte streams of the host's C library in UTF-8. Standard
// output thus stays byte-oriented, so the tool's single-byte prints (printf) and its wide ones mix
// on it without loss, as they do on the device.
#pragma once

#include <cstdio>

#include <winscard.h>

// The value WideGetc answers at the end of the input.
const int WIDE_EOF = -1;

// printf with a wide format, C conventions: %ls is a wide string, %s a single-byte one; the
// conversions d i u x X o c p % with flags, width, precision and the h, l, ll and z lengths.
// Answers the bytes written, or -1.
int WidePrintf(const WCHAR* format, ...);
// fgets: at most size - 1 characters of one line, its line end included, and a terminating null.
WCHAR* WideGets(WCHAR* line, int size, FILE* stream);
// fgetc: one character, or WIDE_EOF.
int WideGetc(FILE* stream);
FILE* WideOpen(const WCHAR* path, const WCHAR* mode);
size_t WideLength(const WCHAR* text);
const WCHAR* WideFind(const WCHAR* text, WCHAR c);
// strtol over the ASCII digits of a wide text.
long WideToLong(const WCHAR* text, WCHAR** end, int base);

// The program's wide entry; the host's main passes it the arguments as wide text.
int wmain(int argc, WCHAR* argv[]);
