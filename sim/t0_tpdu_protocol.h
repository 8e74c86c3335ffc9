// T=0 at TPDU level, with the reader running the character protocol (ISO 7816-3): the host's
// XfrBlock holds a command header CLA INS P1 P2 P3, with the P3 data bytes when data goes to the
// card; the reader sends the header, follows the card's procedure bytes (60 NULL: wait; INS: all
// remaining data; INS XOR FF: one byte), sends the data or collects P3 bytes (P3 00: 256), and
// answers the data received followed by SW1 SW2. 61xx and 6Cxx go back to the host like any other
// status word: GET RESPONSE and the repeated command are the host's.
//
// How to use it: reader.SetSlotProtocol(slot, std::make_shared<SimT0TpduProtocol>()). The bytes
// travel as the host sent them; the reader reads procedure bytes in the card's convention (from
// the ATR). A PPS request passes through unchanged. A malformed TPDU, a card that falls silent
// or an unexpected procedure byte is answered as a mute card.
#pragma once

#include <optional>

#include "card_slot_protocol.h"

// One TPDU in direct convention; the answer (data, SW1, SW2) in direct convention, or none.
std::optional<std::vector<BYTE>> SimRunT0Tpdu(SimCard& card, const std::vector<BYTE>& tpdu, bool inverse);

// One XfrBlock at TPDU level for a T=0 card: the host's bytes are in the card's convention, as
// they go on the line; they are read in direct convention to find a PPS request (which passes to
// the card as it stands) or to run the TPDU, whose answer goes back in the card's convention.
SimXfrAnswer SimT0TpduTransmit(SimCard& card, const std::vector<BYTE>& command, bool inverse);

class SimT0TpduProtocol : public SimCardSlotProtocol {
public:
    using SimSlotProtocol::Transmit;
    void Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) override;
};
