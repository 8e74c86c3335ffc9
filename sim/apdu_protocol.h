// The short- and extended-APDU levels: the reader runs the card protocol itself and the host
// exchanges whole APDUs. (At extended level the reader has already joined the chained XfrBlock
// pieces and splits the answer itself.)
//
// The reader works in the protocol the host set with PC_to_RDR_SetParameters, or else in the
// card's default protocol; when that is not the card's default it makes the PPS itself (PPSS,
// PPS0, PCK: the protocol at the default rate). A PPS request from the host passes through.
//   T=1: as in t1_reader.h, commands and answers of any length.
//   T=0: a case 1 or 2 command goes as a header with P3 (00 for case 1, Le), case 3 and 4 as a
//        header with the data; a 6Cxx answer to case 2 brings the same header with P3 = xx, and
//        61xx brings GET RESPONSE (00 C0 00 00 xx) until the card has no more. An extended or
//        malformed APDU cannot travel in T=0 TPDUs: the reader answers 6700 itself.
// A card that falls silent or breaks the protocol is answered as a mute card.
#pragma once

#include <optional>

#include "card_slot_protocol.h"
#include "t1_reader.h"

class SimApduProtocol : public SimCardSlotProtocol {
public:
    void Start(const std::vector<BYTE>& atr) override;
    using SimSlotProtocol::Transmit;
    void Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) override;

private:
    std::optional<BYTE> ChooseProtocol(SimCard& card, const SimAtrReading& atr);
    std::optional<std::vector<BYTE>> TransmitT0(SimCard& card, const std::vector<BYTE>& command, bool inverse);

    SimT1Reader t1_;
    std::optional<BYTE> protocol_;  // chosen at the first command after a reset
};
