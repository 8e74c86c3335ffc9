// The card's side of the ISO 7816-3 T=1 block protocol.
//
// The card takes chained I-blocks (acknowledging each with an R-block), runs the command, and
// answers in I-blocks of at most IFSD bytes, chained when longer (each part after the reader's
// R-block). It answers S(IFS request), S(RESYNCH request) and S(ABORT request), asks for a
// retransmission with R-block error 1 (EDC) or 2 (length, sequence, anything else), and sends
// its last block again when the reader's R-block asks for it.
//
// On a test's request it puts an S-block of its own before its next answer (S(WTX request),
// S(IFS request), S(ABORT request), S(VPP error response), or any other PCB) and sends the held
// answer once the reader has given the matching response. An ABORT or VPP error takes the place
// of the block it answers: that I-block counts as not received and the command is dropped; after
// the reader's S(ABORT response) the card hands back the right to send with an R-block.
//
// Faults on demand spoil the next blocks on the line (the card keeps the good block for a
// retransmission): a wrong epilogue, a wrong length, the wrong sequence number, or silence.
#pragma once

#include "kept_queue.h"
#include <functional>
#include <optional>
#include <vector>

#include "atr_reading.h"
#include "t1_block.h"

enum class SimT1Fault { none, badEdc, badLength, wrongSequence, silent };

struct SimT1Request {
    BYTE pcb = kSimT1Wtx;
    std::vector<BYTE> inf;
};

class SimCardT1 {
public:
    using Application = std::function<std::vector<BYTE>(const std::vector<BYTE>& command)>;

    // After every reset: sequence numbers 0, IFSD 32, nothing under way. Queued requests and
    // faults stay.
    void Start(BYTE ifsc, bool crc);
    void SetRefuseIfsRequests(bool refuse) { refuseIfsRequests_ = refuse; }
    void QueueRequest(SimT1Request request) { requests_.push_back(std::move(request)); }
    void QueueFault(SimT1Fault fault) { faults_.push_back(fault); }
    BYTE Ifsd() const { return ifsd_; }
    BYTE Ifsc() const { return ifsc_; }

    // One block from the reader, in direct convention; the answer is the card's block (empty:
    // silence).
    std::vector<BYTE> Receive(const std::vector<BYTE>& frame, const Application& application);

private:
    SimT1Block OnIBlock(const SimT1Block& block, const Application& application, bool* fresh);
    SimT1Block OnRBlock(const SimT1Block& block, bool* fresh, bool* again);
    SimT1Block OnSBlock(const SimT1Block& block, bool* fresh);
    std::optional<SimT1Block> TakeDroppingRequest();
    SimT1Block Interject(SimT1Block answer);
    SimT1Block NextResponsePart();
    SimT1Block ErrorBlock(BYTE error) const;
    void Resynchronise();
    void DropExchange();
    std::vector<BYTE> Send(SimT1Block block);
    std::vector<BYTE> OnLine(const SimT1Block& block);

    BYTE ifsc_ = kSimDefaultIfs;
    BYTE ifsd_ = kSimDefaultIfs;
    BYTE atrIfsc_ = kSimDefaultIfs;
    bool crc_ = false;
    bool refuseIfsRequests_ = false;
    BYTE expected_ = 0;      // N(S) of the reader's next I-block
    BYTE ownSequence_ = 0;   // N(S) of the card's next new I-block
    BYTE replyNad_ = 0;
    std::vector<BYTE> command_;
    std::vector<BYTE> response_;
    size_t responseSent_ = 0;
    bool chaining_ = false;  // the last I-block sent had M set
    std::optional<SimT1Block> held_;
    std::optional<BYTE> awaited_;  // PCB of the S(response) the card waits for
    std::optional<SimT1Block> last_;  // for a retransmission
    SimKeptQueue<SimT1Request> requests_;
    SimKeptQueue<SimT1Fault> faults_;
};
