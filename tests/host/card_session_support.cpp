/*
 * Plays the card's side of a session by queueing each scripted answer before the driver request
 * that will use it up, then checks the driver's output and the card state after each step.
 */
#include "card_session.h"

// T0 and TD1 are both 0x80: no historical bytes, T=0 first, another TD follows. TD2 0x01 offers
// T=1, which makes the check byte necessary: 0x80 ^ 0x80 ^ 0x01 = 0x01.
const Bytes kNegotiableAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
const Bytes kPpsForT1 = {0xFF, 0x11, 0x11, 0xFF};
const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};
const Bytes kChallenge = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x90, 0x00};

namespace {

const BYTE kIfsResponsePcb = 0xE1;
const BYTE kMaxIfs = 0xFE;
const BYTE kFirstIBlockPcb = 0x00;

}  // namespace

std::shared_ptr<SimScriptedCard> NegotiableCard() {
    return std::make_shared<SimScriptedCard>(kNegotiableAtr);
}

void PowerUp(HANDLE device, SimScriptedCard& card) {
    // Echoing the PPS request unchanged is how a card accepts it.
    card.QueueAnswer(kPpsForT1);
    const IoResult power = Ioctl(device, IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 64);
    EXPECT_TRUE(power.ok) << power.error;
    EXPECT_EQ(power.output, kNegotiableAtr);
    EXPECT_EQ(CardState(device), SCARD_NEGOTIABLE);
    const IoResult protocol = Ioctl(device, IOCTL_SMARTCARD_SET_PROTOCOL, Dword(SCARD_PROTOCOL_T1), sizeof(DWORD));
    EXPECT_TRUE(protocol.ok) << protocol.error;
    EXPECT_EQ(CardState(device), SCARD_SPECIFIC);
}

void PowerUpAndTransmit(HANDLE device, SimScriptedCard& card) {
    PowerUp(device, card);
    // Answers leave in queue order, so the IFS response must precede the I-block.
    card.QueueAnswer(T1Block(0, kIfsResponsePcb, {kMaxIfs}));
    card.QueueAnswer(T1Block(0, kFirstIBlockPcb, kChallenge));
    const IoResult transmit =
        Ioctl(device, IOCTL_SMARTCARD_TRANSMIT, Join(IoHeader(SCARD_PROTOCOL_T1), kGetChallenge), 64);
    EXPECT_TRUE(transmit.ok) << transmit.error;
    EXPECT_EQ(transmit.output, Join(IoHeader(SCARD_PROTOCOL_T1), kChallenge));
}
