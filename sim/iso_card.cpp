// The simulated card: reset and ATR, PPS, and the protocol in force.
#include "iso_card.h"

#include "line_convention.h"

namespace {

// Plays the card's end of the contacts. A reset starts the protocol engines and opens the window
// for one PPS; each exchange is then turned into direct convention, routed to PPS, T=1 or T=0, and
// the reply turned back for the line. Both directions are logged with their line and direct forms.
// The public methods take lock_, which is not recursive, so the private helpers rely on the caller
// holding it and must not call a public method.
constexpr BYTE kPpss = 0xFF;
constexpr BYTE kPps0Optional = 0x70;  // PPS1, PPS2, PPS3 present
constexpr BYTE kPps1Present = 0x10;
constexpr BYTE kDefaultRate = 0x11;   // PPS1: Fd and Dd (FI 1, DI 1)
constexpr BYTE kProtocolMask = 0x0F;
constexpr size_t kPpsFixed = 3;       // PPSS, PPS0, PCK
constexpr BYTE kT1 = 1;

size_t PpsLength(BYTE pps0) {
    size_t length = kPpsFixed;
    // Each pass clears the lowest set bit, so the loop runs once per announced byte: PPS0 11 gives
    // length 4, PPS0 71 gives 6.
    for (unsigned optional = pps0 & kPps0Optional; optional != 0; optional &= optional - 1) {
        ++length;  // one byte for each of PPS1, PPS2, PPS3 announced
    }
    return length;
}

BYTE Xor(const std::vector<BYTE>& bytes) {
    BYTE value = 0;
    for (BYTE b : bytes) {
        value ^= b;
    }
    return value;
}

}  // namespace

std::vector<BYTE> SimT1CardAtr() {
    return SimAtrWithCheck({kSimDirectConvention, 0x80, 0x81, 0x31, 0xFE, 0x45});
}

std::vector<BYTE> SimT0CardAtr() {
    // T0 00 announces no interface bytes and no historical characters, so the ATR ends here, and a
    // card with only T=0 sends no TCK.
    return {kSimDirectConvention, 0x00};
}

// The ATR is read from config_, as the parameter has been moved from by then. This needs config_
// to stay declared before atr_ in the class.
SimIsoCard::SimIsoCard(SimIsoCardConfig config) : config_(std::move(config)), atr_(SimReadAtr(config_.atr)) {
    t1_.SetRefuseIfsRequests(config_.refuseIfsRequests);
}

std::vector<BYTE> SimIsoCard::Reset(bool warm) {
    std::lock_guard<std::mutex> held(lock_);
    const SimLineEvent event = warm ? SimLineEvent::warmReset : SimLineEvent::coldReset;
    // A card without an ATR stays unpowered, yet the attempt still enters the log.
    active_ = !config_.mute && !config_.atr.empty();
    if (!active_) {
        Record(event, {}, {});
        return {};
    }
    ppsAllowed_ = true;
    // Drops the pieces of a PPS that an earlier session left incomplete, which would otherwise be
    // joined to the next request.
    pps_.clear();
    protocol_ = atr_.defaultProtocol;
    application_.ResetSession();
    t0_.Start();
    // A configured IFSC wins over the one in the ATR.
    t1_.Start(config_.ifsc.value_or(atr_.ifsc), atr_.crc);
    const std::vector<BYTE> line = SimLineBytes(config_.atr, atr_.inverse);
    Record(event, line, config_.atr);
    return line;
}

void SimIsoCard::Deactivate() {
    std::lock_guard<std::mutex> held(lock_);
    active_ = false;
    Record(SimLineEvent::deactivation, {}, {});
}

void SimIsoCard::Exchange(const std::vector<BYTE>& toCard, std::vector<BYTE>& answer) {
    std::lock_guard<std::mutex> held(lock_);
    const std::vector<BYTE> bytes = SimLineBytes(toCard, atr_.inverse);
    if (!toCard.empty()) {
        // Logged before the power check, so bytes sent to an unpowered card show up as well.
        Record(SimLineEvent::toCard, toCard, bytes);
    }
    if (!active_) {
        return;
    }
    const std::vector<BYTE> reply = Answer(bytes);
    const std::vector<BYTE> line = SimLineBytes(reply, atr_.inverse);
    if (!line.empty()) {
        Record(SimLineEvent::fromCard, line, reply);
    }
    answer.assign(line.begin(), line.end());
}

std::vector<BYTE> SimIsoCard::Answer(const std::vector<BYTE>& bytes) {
    // Once a first piece is held, whatever follows belongs to the PPS, even if it does not begin
    // with FF.
    if (ppsAllowed_ && (!pps_.empty() || (!bytes.empty() && bytes[0] == kPpss))) {
        return AnswerPps(bytes);
    }
    // Any other exchange closes the window until the next reset, an empty one included.
    ppsAllowed_ = false;
    if (protocol_ == kT1) {
        return t1_.Receive(bytes, [this](const std::vector<BYTE>& command) { return application_.Process(command); });
    }
    return t0_.Receive(bytes, application_, config_.t0);
}

// Bytes after a complete request are not looked at: the reader waits for the answer first.
std::vector<BYTE> SimIsoCard::AnswerPps(const std::vector<BYTE>& bytes) {
    pps_.insert(pps_.end(), bytes.begin(), bytes.end());
    // PPS0 must be in before the length is known; until the request is complete the card stays
    // silent and keeps the pieces.
    if (pps_.size() < 2 || pps_.size() < PpsLength(pps_[1])) {
        return {};
    }
    std::vector<BYTE> request(pps_.begin(), pps_.begin() + PpsLength(pps_[1]));
    pps_.clear();
    // The window closes before the checks, so a rejected request cannot be tried again without a
    // reset.
    ppsAllowed_ = false;
    const BYTE protocol = request[1] & kProtocolMask;
    const bool offered = protocol < 16 && (atr_.offeredProtocols & (1u << protocol)) != 0;
    // With a right PCK the XOR over the whole request is zero, as in FF 11 11 FF. A rejection
    // leaves protocol_ at the default.
    if (config_.pps == SimPpsMode::ignore || Xor(request) != 0 || !offered) {
        return {};
    }
    protocol_ = protocol;
    // request[2] is PPS1 only when PPS0 announces it; without it that byte is something else,
    // hence the order of the test.
    const bool defaultRate = (request[1] & kPps1Present) == 0 || request[2] == kDefaultRate;
    if (config_.pps == SimPpsMode::answer || (config_.pps == SimPpsMode::refuseRate && defaultRate)) {
        return request;
    }
    // The protocol is accepted and only the rate refused: for T=1 the reply is FF 01 FE.
    const BYTE pps0 = protocol;
    return {kPpss, pps0, static_cast<BYTE>(kPpss ^ pps0)};
}

void SimIsoCard::Record(SimLineEvent event, const std::vector<BYTE>& line, const std::vector<BYTE>& bytes) {
    line_.push_back({event, line, bytes});
}

void SimIsoCard::QueueT1Request(SimT1Request request) {
    std::lock_guard<std::mutex> held(lock_);
    t1_.QueueRequest(std::move(request));
}

void SimIsoCard::QueueT1Faults(const std::vector<SimT1Fault>& faults) {
    std::lock_guard<std::mutex> held(lock_);
    // One lock spans the whole list, so no exchange can fall between two faults.
    for (SimT1Fault fault : faults) {
        t1_.QueueFault(fault);
    }
}

std::vector<SimLineRecord> SimIsoCard::Line() const {
    std::lock_guard<std::mutex> held(lock_);
    return line_;
}

void SimIsoCard::ClearLine() {
    std::lock_guard<std::mutex> held(lock_);
    line_.clear();
}

std::optional<BYTE> SimIsoCard::Protocol() const {
    std::lock_guard<std::mutex> held(lock_);
    // protocol_ keeps its value after deactivation, so active_ decides whether it counts.
    return active_ ? std::optional<BYTE>(protocol_) : std::nullopt;
}

BYTE SimIsoCard::T1Ifsd() const {
    std::lock_guard<std::mutex> held(lock_);
    return t1_.Ifsd();
}

std::optional<std::vector<BYTE>> SimIsoCard::File(WORD fileId) const {
    std::lock_guard<std::mutex> held(lock_);
    return application_.File(fileId);
}

void SimIsoCard::PutFile(WORD fileId, std::vector<BYTE> contents) {
    std::lock_guard<std::mutex> held(lock_);
    application_.PutFile(fileId, std::move(contents));
}
