// How a simulated CCID reader carries one XfrBlock command to the card of a slot and back.
//
// How to use it: the reader gives every slot a SimPassThrough, which hands the command to the
// card as it stands (a T=1 block or a PPS request at TPDU level, or whatever a stand-in card is
// scripted to answer). A reader that runs the card protocol itself (T=0 procedure bytes at TPDU
// level, T=0 or T=1 under whole APDUs at the APDU levels) is a SimSlotProtocol of its own, set
// with SimCcidReader::SetSlotProtocol(); the reader's CCID handling stays as it is.
//
// The reader has already joined chained XfrBlock pieces (extended APDU level) into one command,
// and splits a long answer into chained pieces itself.
#pragma once

#include <vector>

#include "card.h"

struct SimXfrAnswer {
    bool mute = false;        // the card did not answer: reported as ICC_MUTE
    std::vector<BYTE> data;  // the abData of the RDR_to_PC_DataBlock
};

class SimSlotProtocol {
public:
    virtual ~SimSlotProtocol() = default;
    // The card has just answered a reset with this ATR.
    virtual void Start(const std::vector<BYTE>& atr) { (void)atr; }
    // PC_to_RDR_SetParameters was accepted: bProtocolNum and its protocol data structure.
    virtual void SetParameters(BYTE protocolNum, const std::vector<BYTE>& parameters) {
        (void)protocolNum;
        (void)parameters;
    }
    // One whole command for a powered card; the answer goes back in one RDR_to_PC_DataBlock.
    // `answer` arrives unmuted and empty; the reader hands the same one to every command of the
    // slot, so that its storage is reused.
    virtual void Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) = 0;
    // The same, with an answer of its own (for tests).
    SimXfrAnswer Transmit(SimCard& card, const std::vector<BYTE>& command);
};

class SimPassThrough : public SimSlotProtocol {
public:
    using SimSlotProtocol::Transmit;
    void Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) override;
};
