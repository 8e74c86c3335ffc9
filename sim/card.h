// The card in one slot of a simulated CCID reader, as the reader's contacts see it (ISO 7816-3).
//
// How to use it: derive from SimCard, or take SimScriptedCard below, and hand it to
// SimCcidReader::InsertCard(). The reader calls Reset() for PC_to_RDR_IccPowerOn (warm when the
// card is already powered), Deactivate() for PC_to_RDR_IccPowerOff and on removal, and Exchange()
// for the bytes of an XfrBlock, through the slot's SimSlotProtocol (slot_protocol.h).
//
// Exchange() is the I/O line in both directions: the bytes the reader sends go in, and what comes
// back is every byte the card sends before it next waits for input. That is enough for every
// protocol level: a T=0 procedure byte (the reader then sends the data, or the card goes on), a
// T=1 block, a PPS answer, or silence. The calls come from the reader with its lock held, one at
// a time; a card must not call back into the reader. The reader owns the answer buffer and hands
// the same one to every exchange, empty but with its storage kept, so that a card that writes its
// answer into it (assign, push_back, insert) answers without heap traffic.
#pragma once

#include "kept_queue.h"
#include <mutex>
#include <vector>

#include "windows.h"

class SimCard {
public:
    virtual ~SimCard() = default;
    // Activation (cold) or warm reset. The answer is the ATR; none at all means a mute card.
    virtual std::vector<BYTE> Reset(bool warm) = 0;
    // The contacts are released; the card forgets its session.
    virtual void Deactivate() = 0;
    // The reader's bytes in, the card's bytes out into `answer`, which arrives empty. Left empty:
    // the card stays silent.
    virtual void Exchange(const std::vector<BYTE>& toCard, std::vector<BYTE>& answer) = 0;
    // The same, with the answer in a vector of its own (for the protocol models and tests).
    std::vector<BYTE> Exchange(const std::vector<BYTE>& toCard);
};

// A stand-in card: a fixed ATR, and for each exchange the next answer of a list the test gives.
// When the list is used up the card is silent. It remembers what it was sent.
class SimScriptedCard : public SimCard {
public:
    explicit SimScriptedCard(std::vector<BYTE> atr);

    void QueueAnswer(std::vector<BYTE> answer);
    std::vector<std::vector<BYTE>> Received() const;
    unsigned ResetCount() const;
    bool Active() const;

    std::vector<BYTE> Reset(bool warm) override;
    void Deactivate() override;
    using SimCard::Exchange;
    void Exchange(const std::vector<BYTE>& toCard, std::vector<BYTE>& answer) override;

private:
    mutable std::mutex lock_;
    std::vector<BYTE> atr_;
    SimKeptQueue<std::vector<BYTE>> answers_;
    std::vector<std::vector<BYTE>> received_;
    unsigned resets_ = 0;
    bool active_ = false;
};
