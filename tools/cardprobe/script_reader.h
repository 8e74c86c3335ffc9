// The command script reader: parses command lines and expected-response patterns, replays a
// script against a connected card and prints byte lists in the tool's dump layout.
//
// A script is plain text. Each command APDU is a line of hexadecimal digits; the next line that
// holds a hexadecimal digit or a pattern digit (X or x) is the response the card should give, where
// XX stands for any byte. Everything else is a separator, and a ";" in the first column makes the
// whole line a comment.
#pragma once

#include "tchar_map.h"

#include <cstddef>

// One read of the script takes at most this many characters, the terminating null included.
const int SCRIPT_LINE_CHARS = 2048;
// Capacity of the command and of the response buffer, in bytes.
const size_t APDU_BUFFER_BYTES = 600;
// Bytes per line of a byte dump.
const size_t DUMP_BYTES_PER_LINE = 16;

// Stores the bytes that the hexadecimal digits of `line` spell, two digits to a byte, and returns
// how many were stored (at most `capacity`). Any other character, X and x included, is a separator.
size_t ParseHexLine(const TCHAR* line, BYTE* bytes, size_t capacity);

// Counts the hexadecimal digits and the pattern digits (X, x) of `line`.
size_t CountPatternChars(const TCHAR* line);

// Prints the "Expected:" block for the pattern `line` and compares it with the received bytes:
// returns 0 when they match, -1 when they do not.
int MatchExpected(const TCHAR* line, const BYTE* received, size_t receivedLength);

// Prints `count` bytes, 16 to a line, then one extra line end.
void DumpBytes(const BYTE* bytes, size_t count);

// Print one byte, or the wildcard XX, in the dump layout as the entry at `index` of a list.
void DumpByte(BYTE value, size_t index);
void DumpWildcard(size_t index);

// Replays the script at `path` against `card`: every command is sent with `sendHeader`, and every
// response is shown and compared with its pattern. Returns false when the file cannot be opened.
bool ReplayScript(const TCHAR* path, SCARDHANDLE card, const SCARD_IO_REQUEST* sendHeader);

// A PC/SC result code or reader state as its 32 bits, for printing with "0x%08lx" whatever the width
// of LONG and DWORD on the platform.
unsigned long PcscValue(unsigned long long value);
