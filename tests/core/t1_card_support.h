// A reader context with its own frame buffers, driven block by block the way the reader's T=1
// exchange loop drives the engine, against a scripted card that checks every block it receives
// and answers with the next block of its script.
#pragma once

#include <string>
#include <vector>

#include "byte_strings.h"
#include "reader_context.h"
#include "t1_frame.h"

using Bytes = std::vector<UCHAR>;

std::string ToHex(const Bytes& bytes);
Bytes Concat(const Bytes& first, const Bytes& second);

// Inverse convention: bit order reversed, then complemented.
Bytes InvertedBytes(const Bytes& bytes);

// One turn of the scripted card: the block it expects, and its answer. A silent card sends
// nothing: the loop then hands the engine the whole receive buffer, as after a bulk-in time-out.
struct CardTurn {
    Bytes expected;
    Bytes answer;
    bool silent = false;
};

// Status of an exchange in which the engine wanted more blocks than the card's script holds.
const NTSTATUS CARD_SCRIPT_ENDED = 0x7FFF0001;

const DWORD TEST_FRAME_BUFFER_SIZE = 288;

class T1Bench {
public:
    // Card just reset (engine state 0), direct convention, LRC, IFSC 32, IFSD 254.
    T1Bench();
    // Releases a reply buffer that a failed test left behind.
    ~T1Bench();
    T1Bench(const T1Bench&) = delete;
    T1Bench& operator=(const T1Bench&) = delete;

    // The transmit request: header + APDU in, `outputLength` bytes out (filled with 0xAA).
    void SetRequest(const Bytes& header, const Bytes& apdu, DWORD outputLength);
    void SetCommand(const Bytes& apdu, DWORD outputLength = 300);
    // What the engine returned: the first bytesReturned bytes of the output.
    Bytes Output() const;
    const Bytes& RawOutput() const { return output; }

    // Runs one exchange; every block built must match the card's script, in order, and the
    // card's answers are fed back. With `inverse`, the script is written in direct convention
    // and the bytes on the line are converted. Checks that the exchange leaves no reply buffer.
    NTSTATUS Exchange(const std::vector<CardTurn>& card, bool inverse = false);

    ReaderContext context{};
    DWORD bytesReturned = 0;
    std::vector<Bytes> sentBlocks;  // as they went on the line
    std::vector<UCHAR> wtxAfterAnswer;

private:
    UCHAR sendBuffer[TEST_FRAME_BUFFER_SIZE] = {};
    UCHAR receiveBuffer[TEST_FRAME_BUFFER_SIZE] = {};
    Bytes input;
    Bytes output;
    long liveAllocationsBefore = 0;
};

// The 8-byte SCARD_IO_REQUEST header for T=1.
Bytes T1Header();
