// A card that offers T=0 and T=1 in negotiable mode and answers what the driver sends it on the way
// to one T=1 exchange: the PPS request for T=1, then the IFS request and the I-block.
#pragma once

#include <memory>

#include "card.h"
#include "driver_fixture.h"

extern const Bytes kNegotiableAtr;   // T=0 and T=1 offered, no TA2
extern const Bytes kPpsForT1;        // PPSS, PPS0 (T=1, PPS1 follows), PPS1, PCK
extern const Bytes kGetChallenge;    // the command APDU the tests send
extern const Bytes kChallenge;       // the card's response APDU

std::shared_ptr<SimScriptedCard> NegotiableCard();

// Cold reset, T=1, one APDU through the open device. Failures are reported to the test.
void PowerUpAndTransmit(HANDLE device, SimScriptedCard& card);
// Cold reset and T=1 only: the card ends in SCARD_SPECIFIC.
void PowerUp(HANDLE device, SimScriptedCard& card);
