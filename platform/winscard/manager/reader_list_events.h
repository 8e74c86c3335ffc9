// What the resource manager hears of the reader names drivers introduce and forget. The reader-name
// calls tell it of every successful change, in the order they happen.
#pragma once

#include "windows.h"

namespace ceplatform {

void NoteReaderIntroduced(LPCWSTR readerName, LPCWSTR deviceName);
void NoteReaderForgotten(LPCWSTR readerName);

}  // namespace ceplatform
