// A card behind SCardTransmit for the script reader's tests: it records every command with the
// arguments it came with and answers from a queue. The test program links this definition in
// place of the PC/SC library's.
#pragma once

#include <winscard.h>

#include <deque>
#include <vector>

struct FakeAnswer {
    LONG result;
    std::vector<BYTE> response;
    DWORD claimedLength;  // the length reported back; 0 reports the response's own length
};

struct SentCommand {
    std::vector<BYTE> apdu;
    SCARDHANDLE card;
    DWORD protocol;          // of the send header
    DWORD headerLength;      // of the send header
    bool receiveHeaderGiven;
    DWORD receiveCapacity;   // the receive length on entry
};

struct FakeCard {
    std::vector<SentCommand> sent;
    std::deque<FakeAnswer> answers;  // when empty, every command is answered 90 00
};

// Cleared by each test that uses it.
extern FakeCard fakeCard;
