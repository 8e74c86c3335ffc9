// The reader's side of ISO 7816-3 T=1, for a reader model that runs the card protocol itself
// (short- and extended-APDU levels): the first exchange after a reset offers IFSD 254 with
// S(IFS request); a command goes out in I-blocks of at most IFSC bytes, chained; a chained answer
// is collected with R-blocks; the card's S(WTX request) and S(IFS request) are answered; a bad
// block from the card is asked for again with an R-block, and a block the card asks for again is
// sent again, three times at most. Anything else ends the exchange without an answer.
#pragma once

#include <optional>
#include <vector>

#include "atr_reading.h"
#include "card.h"
#include "t1_block.h"

class SimT1Reader {
public:
    void Start(const SimAtrReading& atr);
    // The whole answer (data, SW1, SW2) to one command APDU, or none.
    std::optional<std::vector<BYTE>> Transmit(SimCard& card, const std::vector<BYTE>& command);

private:
    std::optional<SimT1Block> Talk(SimCard& card, const SimT1Block& block);
    std::optional<SimT1Block> SendCommand(SimCard& card, const std::vector<BYTE>& command);
    std::optional<std::vector<BYTE>> ReceiveAnswer(SimCard& card, SimT1Block block);

    BYTE ifsc_ = kSimDefaultIfs;
    bool crc_ = false;
    bool inverse_ = false;
    BYTE ownSequence_ = 0;
    BYTE cardSequence_ = 0;
    bool ifsOffered_ = false;
};
