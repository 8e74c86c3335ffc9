// One reader slot served the way the stream driver serves it: smart-card requests go through
// ReaderRequest to a ReaderContext whose callbacks are the CCID reader operations, over a
// simulated CCID reader with a card in its slot. Used by the tests and by the benchmarks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "reader_context.h"
#include "sim_reader_slot.h"
#include "t1_frame.h"

using Bytes = std::vector<BYTE>;

Bytes Join(Bytes first, const Bytes& second);
// An ATR with its check byte TCK appended (the XOR of every byte after TS).
Bytes WithCheckByte(Bytes atr);
// The same bytes in the inverse convention (bit order reversed, then complemented).
Bytes InverseConvention(Bytes bytes);
// A 32-bit value as request buffers carry it, little-endian.
Bytes Dword(DWORD value);
// SCARD_IO_REQUEST header: protocol and header length, little-endian.
Bytes IoHeader(DWORD protocol, DWORD headerLength = sizeof(SCARD_IO_REQUEST));
// The SimCcidReaderConfig of a one-slot reader at the given dwFeatures.
SimReaderConfig ReaderAt(DWORD features, DWORD maxMessageLength = 271);

// What the driver sent to the reader: the whole messages, or one field of each.
std::vector<BYTE> CommandTypes(const SimCcidReader& reader);
// The PC_to_RDR_XfrBlock messages with their wLevelParameter and payload.
struct XfrBlockSent {
    WORD levelParameter;
    Bytes payload;
    bool operator==(const XfrBlockSent& other) const {
        return levelParameter == other.levelParameter && payload == other.payload;
    }
};
std::vector<XfrBlockSent> XfrBlocksSent(const SimCcidReader& reader);

// What a request gave back: its status, the whole output buffer (pre-filled with kUntouched) and
// the returned count (ReaderRequest starts it at 0).
const BYTE kUntouched = 0xAA;
struct Reply {
    NTSTATUS status;
    Bytes output;
    DWORD bytesReturned;
    // The first bytesReturned bytes of the output.
    Bytes Returned() const;
};

class ReaderRig {
public:
    // The card goes into the reader's slot 0 before the reader is plugged; the context starts as
    // the stream driver leaves it after card insertion (SCARD_PRESENT).
    ReaderRig(const SimReaderConfig& config, std::shared_ptr<SimCard> card);
    ~ReaderRig();
    ReaderRig(const ReaderRig&) = delete;
    ReaderRig& operator=(const ReaderRig&) = delete;

    // An output length of 0 passes no output buffer.
    Reply Request(DWORD ioControlCode, const Bytes& input, DWORD outputLength);
    Reply Power(DWORD operation, DWORD outputLength = 64);
    Reply SetProtocol(DWORD mask);
    // The APDU behind a header for the active protocol.
    Reply Transmit(const Bytes& apdu, DWORD outputLength = 1024);
    // Cold reset, then a protocol if the card is still negotiable; the records are cleared after.
    void PowerUp(DWORD protocolMask = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);

    SimCcidReader& Reader() { return slots_.reader; }
    ReaderContext* Context() { return context_; }
    void ForgetRecords();

private:
    SimReaderSlots slots_;
    ReaderContext* context_ = nullptr;
};

// Heap blocks the driver takes from the platform's heap while `run` runs (the simulated hardware
// uses none). The heap is told to fail after a planned number of successes; the successes left
// over afterwards tell how many were used. The run must need no more than atMost blocks: the
// allocation after those fails.
long DriverAllocationsDuring(const std::function<void()>& run, long atMost = 1000);
