// The steps of one cardprobe run, in the order the run takes them: list the readers, let the user
// pick one, exercise the card in it, then watch the reader for card insertion and removal.
#pragma once

#include "tchar_map.h"

// Time one wait for a reader state change may take, in milliseconds.
const DWORD WATCH_TIMEOUT_MS = 10000;
// Length of the send protocol header passed with every command.
const DWORD SEND_HEADER_LENGTH = 8;

// Copies of the reader names, in the order of the PC/SC reader list.
struct ReaderList {
    TCHAR** names;
    int count;
};

enum StepOutcome {
    STEP_DONE,
    STEP_NOTHING_FOUND,  // the reader listing failed or was empty
    STEP_NO_MEMORY,
};

// Zero-filled room for `count` characters or bytes and a terminating null; null when it cannot be
// had, a count that overflows included.
TCHAR* AllocateText(DWORD count);
BYTE* AllocateBytes(DWORD count);

// Lists the readers and keeps a copy of every name.
StepOutcome ListReaders(SCARDCONTEXT context, ReaderList* readers);
void FreeReaderNames(ReaderList* readers);

// Asks until the user types an index below `count`. False when console input ends first.
bool AskReaderIndex(int count, int* selected);
// Asks whether to go on waiting: true for y or Y, false for n or N or when console input ends.
bool AskContinue();

// Connects to the card in `reader`, shows its protocol and ATR, replays the script inside a
// transaction and disconnects.
StepOutcome ProbeCard(SCARDCONTEXT context, const TCHAR* reader, const TCHAR* scriptPath);

// Reports every state change of `reader` until the user stops after a failed or timed-out wait.
void WatchReader(SCARDCONTEXT context, const TCHAR* reader);
