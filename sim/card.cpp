// The stand-in card and the pass-through slot protocol.
#include "card.h"

#include "slot_protocol.h"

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
    active_ = !atr_.empty();
    return atr_;
}

void SimScriptedCard::Deactivate() {
    std::lock_guard<std::mutex> held(lock_);
    active_ = false;
}

std::vector<BYTE> SimScriptedCard::Exchange(const std::vector<BYTE>& toCard) {
    std::lock_guard<std::mutex> held(lock_);
    received_.push_back(toCard);
    if (answers_.empty()) {
        return {};
    }
    std::vector<BYTE> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

SimXfrAnswer SimPassThrough::Transmit(SimCard& card, const std::vector<BYTE>& command) {
    SimXfrAnswer answer;
    answer.data = card.Exchange(command);
    answer.mute = answer.data.empty();
    return answer;
}
