// The shared part of the ISO card's slot protocols, and the TPDU pass-through.
#include "card_slot_protocol.h"

// Keeps, under one lock, the ATR reading and the protocol the host last set, for the slot
// protocols built on it. Start begins a new card session and forgets that protocol, but the record
// of SetParameters calls goes on growing.
void SimCardSlotProtocol::Start(const std::vector<BYTE>& atr) {
    std::lock_guard<std::mutex> held(lock_);
    atr_ = SimReadAtr(atr);
    protocolSet_.reset();
}

void SimCardSlotProtocol::SetParameters(BYTE protocolNum, const std::vector<BYTE>& parameters) {
    std::lock_guard<std::mutex> held(lock_);
    protocolSet_ = protocolNum;
    parameters_.push_back({protocolNum, parameters});
}

std::vector<SimParameterRecord> SimCardSlotProtocol::Parameters() const {
    std::lock_guard<std::mutex> held(lock_);
    return parameters_;
}

SimAtrReading SimCardSlotProtocol::Atr() const {
    std::lock_guard<std::mutex> held(lock_);
    return atr_;
}

std::optional<BYTE> SimCardSlotProtocol::ParametersProtocol() const {
    std::lock_guard<std::mutex> held(lock_);
    // Empty until SetParameters is called after a Start, which lets callers fall back to the
    // card's default.
    return protocolSet_;
}

void SimTpduPassThrough::Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) {
    card.Exchange(command, answer.data);
    answer.mute = answer.data.empty();
}
