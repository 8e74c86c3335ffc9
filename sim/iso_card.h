// A simulated ISO 7816-3/-4 card for the slot of a simulated reader (see card.h).
//
// How to use it:
//   SimIsoCardConfig config;                       // a T=1 card, IFSC 254, LRC, direct convention
//   config.atr = SimAtrWithCheck({0x3F, ...});     // TS 3F: the card speaks the inverse convention
//   auto card = std::make_shared<SimIsoCard>(config);
//   reader.InsertCard(0, card);
//   card->QueueT1Request({kSimT1Wtx, {0x03}});      // the card asks for more time before its next answer
//   ... card->Line() holds every byte that crossed the contacts, in order.
//
// After a reset the card answers a PPS request (PPSS FF) once, before any other exchange: it
// echoes a correct request for a protocol it offers (SimPpsMode::answer), answers PPSS, PPS0
// without PPS1 and PCK, keeping the protocol at the default rate (refuse), does that only when
// PPS1 asks for another rate than the default Fd/Dd (refuseRate: a card that cannot go faster),
// or stays silent (ignore); it never answers a request with a wrong PCK or for a protocol its ATR
// does not name.
// Without a PPS the card works in its default protocol (TA2's, else TD1's, else T=0).
//
// T=0 (card_t0.h) and T=1 (card_t1.h) run the application of card_application.h. In the inverse
// convention every byte is inverted on the line in both directions, the ATR included.
#pragma once

#include <mutex>
#include <optional>

#include "atr_reading.h"
#include "card.h"
#include "card_application.h"
#include "card_t0.h"
#include "card_t1.h"

enum class SimPpsMode { answer, refuse, refuseRate, ignore };

// A T=1 card with IFSC 254 (TA3 FE), BWI 4 and CWI 5, LRC, in specific mode by having only T=1.
std::vector<BYTE> SimT1CardAtr();
// A T=0 card with WI 10, in specific mode by having only T=0.
std::vector<BYTE> SimT0CardAtr();

struct SimIsoCardConfig {
    std::vector<BYTE> atr = SimT1CardAtr();  // in the card's convention: TS 3B direct, 3F inverse
    bool mute = false;                       // no answer to a reset
    SimPpsMode pps = SimPpsMode::answer;
    std::optional<BYTE> ifsc;                // the card's IFSC, in place of the ATR's
    bool refuseIfsRequests = false;          // S(IFS request) answered with an R-block
    SimT0Behaviour t0;
};

enum class SimLineEvent { coldReset, warmReset, deactivation, toCard, fromCard };

struct SimLineRecord {
    SimLineEvent event;
    std::vector<BYTE> line;   // as on the contacts (the ATR for a reset)
    std::vector<BYTE> bytes;  // the same in direct convention
};

class SimIsoCard : public SimCard {
public:
    explicit SimIsoCard(SimIsoCardConfig config = SimIsoCardConfig());

    std::vector<BYTE> Reset(bool warm) override;
    void Deactivate() override;
    using SimCard::Exchange;
    void Exchange(const std::vector<BYTE>& toCard, std::vector<BYTE>& answer) override;

    // T=1 only; each takes effect at the next block the card sends (see card_t1.h).
    void QueueT1Request(SimT1Request request);
    void QueueT1Faults(const std::vector<SimT1Fault>& faults);

    std::vector<SimLineRecord> Line() const;
    void ClearLine();
    // The protocol the card works in; none while it is not powered.
    std::optional<BYTE> Protocol() const;
    BYTE T1Ifsd() const;
    std::optional<std::vector<BYTE>> File(WORD fileId) const;
    void PutFile(WORD fileId, std::vector<BYTE> contents);

private:
    std::vector<BYTE> Answer(const std::vector<BYTE>& bytes);
    std::vector<BYTE> AnswerPps(const std::vector<BYTE>& bytes);
    void Record(SimLineEvent event, const std::vector<BYTE>& line, const std::vector<BYTE>& bytes);

    mutable std::mutex lock_;
    const SimIsoCardConfig config_;
    const SimAtrReading atr_;
    SimCardApplication application_;
    SimCardT0 t0_;
    SimCardT1 t1_;
    bool active_ = false;
    bool ppsAllowed_ = false;
    std::vector<BYTE> pps_;  // a PPS request still arriving
    BYTE protocol_ = 0;
    std::vector<SimLineRecord> line_;
};
