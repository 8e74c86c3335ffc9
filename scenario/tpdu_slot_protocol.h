// A reader slot at TPDU level for a card of either protocol: once the host has set T=0 with
// PC_to_RDR_SetParameters (or, without that, when the card's ATR puts it in T=0) the reader runs
// the T=0 procedure bytes itself; for T=1 and for a PPS request the XfrBlock goes to the card as
// it stands. This is how a CCID reader at TPDU level treats the two protocols.
#pragma once

#include <memory>

#include "card_slot_protocol.h"
#include "ccid_reader.h"

class ScenarioTpduProtocol : public SimCardSlotProtocol {
public:
    using SimSlotProtocol::Transmit;
    void Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) override;
};

// The slot protocol of a reader at the exchange level its class descriptor gives: the reader model
// runs the card protocol itself at the APDU levels; at TPDU level it passes T=1 blocks and runs
// T=0 procedure bytes.
std::shared_ptr<SimSlotProtocol> SlotProtocolFor(const SimCcidClassDescriptor& ccid);
