// The stand-in card and the pass-through slot protocol.
#include "card.h"

#include "slot_protocol.h"

// Plays a card from a script: each exchange is recorded and answered with the next queued answer,
// until the queue is empty and the card stays silent. A mutex guards the script and the records,
// so a test can queue and inspect while a reader exchanges. The by-value Exchange and Transmit
// overloads wrap the virtual ones with a fresh buffer.
SimScriptedCard::SimScriptedCard(std::vector<BYTE> atr) : atr_(std::move(atr)) {}

void SimScriptedCard::QueueAnswer(std::vector<BYTE> answer) {
    std::lock_guard<std::mutex> held(lock_);
    answers_.push_back(std::move(answer));
}

std::vector<std::vector<BYTE>> SimScriptedCard::Received() const {
    std::lock_guard<std::mutex> held(lock_);
    return received_;
}

unsigned SimScriptedCard::ResetCount() const {
    std::lock_guard<std::mutex> held(lock_);
    return resets_;
}

bool SimScriptedCard::Active() const {
    std::lock_guard<std::mutex> held(lock_);
    return active_;
}

std::vector<BYTE> SimScriptedCard::Reset(bool warm) {
    (void)warm;
    std::lock_guard<std::mutex> held(lock_);
    ++resets_;
    // An empty ATR is a mute card, which never becomes active.
    active_ = !atr_.empty();
    return atr_;
}

void SimScriptedCard::Deactivate() {
    std::lock_guard<std::mutex> held(lock_);
    active_ = false;
}

std::vector<BYTE> SimCard::Exchange(const std::vector<BYTE>& toCard) {
    std::vector<BYTE> answer;
    Exchange(toCard, answer);
    return answer;
}

void SimScriptedCard::Exchange(const std::vector<BYTE>& toCard, std::vector<BYTE>& answer) {
    std::lock_guard<std::mutex> held(lock_);
    // Recorded before the queue is checked, so Received() also shows commands that got silence.
    received_.push_back(toCard);
    if (answers_.empty()) {
        return;
    }
    // Copying rather than moving lets the caller's buffer keep its storage.
    answer.assign(answers_.front().begin(), answers_.front().end());
    answers_.pop_front();
}

SimXfrAnswer SimSlotProtocol::Transmit(SimCard& card, const std::vector<BYTE>& command) {
    SimXfrAnswer answer;
    Transmit(card, command, answer);
    return answer;
}

void SimPassThrough::Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) {
    card.Exchange(command, answer.data);
    answer.mute = answer.data.empty();
}
