// T=1 on the card's side: one answer for every block from the reader.
#include "card_t1.h"

#include <algorithm>

namespace {

constexpr BYTE kMaxIfs = 254;
constexpr BYTE kErrorBits = 0x03;  // of an R-block
// The longest command APDU (extended case 4); a chain that would go beyond it is refused.
constexpr size_t kMaxCommand = 4 + 3 + 65535 + 2;

BYTE SwappedAddresses(BYTE nad) {
    // NAD: SAD in bits 1-3, DAD in bits 5-7; the answer goes back where the block came from.
    return static_cast<BYTE>(((nad & 0x07) << 4) | ((nad >> 4) & 0x07));
}

bool ValidIfs(const std::vector<BYTE>& inf) {
    return inf.size() == 1 && inf[0] >= 1 && inf[0] <= kMaxIfs;
}

// ABORT and VPP error replace the block they answer; the other requests go before it.
bool Dropping(BYTE pcb) {
    return pcb == kSimT1Abort || pcb == kSimT1VppError;
}

SimT1Block BlockOf(BYTE pcb, std::vector<BYTE> inf = {}) {
    SimT1Block block;
    block.pcb = pcb;
    block.inf = std::move(inf);
    return block;
}

}  // namespace

void SimCardT1::Start(BYTE ifsc, bool crc) {
    atrIfsc_ = ifsc;
    crc_ = crc;
    replyNad_ = 0;
    Resynchronise();
}

// Both sequence numbers and both information field sizes go back to their values after the ATR.
void SimCardT1::Resynchronise() {
    ifsc_ = atrIfsc_;
    ifsd_ = kSimDefaultIfs;
    expected_ = 0;
    ownSequence_ = 0;
    DropExchange();
    awaited_.reset();
    last_.reset();
}

void SimCardT1::DropExchange() {
    command_.clear();
    response_.clear();
    responseSent_ = 0;
    chaining_ = false;
    held_.reset();
}

std::vector<BYTE> SimCardT1::Receive(const std::vector<BYTE>& frame, const Application& application) {
    SimT1Block block;
    const SimT1Check check = SimT1Parse(frame, crc_, &block);
    if (check != SimT1Check::good) {
        return Send(ErrorBlock(check == SimT1Check::badEdc ? kSimT1EdcError : kSimT1OtherError));
    }
    replyNad_ = SwappedAddresses(block.nad);
    bool fresh = false;
    SimT1Block answer;
    if (SimT1IsIBlock(block.pcb)) {
        answer = OnIBlock(block, application, &fresh);
    } else if (SimT1IsRBlock(block.pcb)) {
        bool again = false;
        answer = OnRBlock(block, &fresh, &again);
        if (again) {
            return last_ ? OnLine(*last_) : Send(ErrorBlock(kSimT1OtherError));
        }
    } else {
        answer = OnSBlock(block, &fresh);
    }
    return Send(fresh ? Interject(std::move(answer)) : std::move(answer));
}

SimT1Block SimCardT1::OnIBlock(const SimT1Block& block, const Application& application, bool* fresh) {
    if (awaited_ || chaining_ || SimT1SequenceOfI(block.pcb) != expected_ || block.inf.size() > ifsc_ ||
        command_.size() + block.inf.size() > kMaxCommand) {
        return ErrorBlock(kSimT1OtherError);
    }
    if (std::optional<SimT1Block> request = TakeDroppingRequest()) {
        return *request;  // the block counts as not received
    }
    expected_ ^= 1;
    command_.insert(command_.end(), block.inf.begin(), block.inf.end());
    *fresh = true;
    if (SimT1More(block.pcb)) {
        return BlockOf(SimT1RPcb(expected_, 0));
    }
    response_ = application(command_);
    command_.clear();
    responseSent_ = 0;
    return NextResponsePart();
}

// An R-block acknowledges a chained part when it names the card's next N(S); any other asks for
// the last block again.
SimT1Block SimCardT1::OnRBlock(const SimT1Block& block, bool* fresh, bool* again) {
    if (awaited_ || !chaining_ || SimT1SequenceOfR(block.pcb) != ownSequence_) {
        *again = true;
        return block;
    }
    if (std::optional<SimT1Block> request = TakeDroppingRequest()) {
        return *request;
    }
    *fresh = true;
    return NextResponsePart();
}

SimT1Block SimCardT1::OnSBlock(const SimT1Block& block, bool* fresh) {
    switch (block.pcb) {
        case kSimT1Ifs:
            if (refuseIfsRequests_ || !ValidIfs(block.inf)) {
                return ErrorBlock(kSimT1OtherError);
            }
            ifsd_ = block.inf[0];
            return BlockOf(kSimT1Ifs | kSimT1SResponse, block.inf);
        case kSimT1Resynch:
            Resynchronise();
            return BlockOf(kSimT1Resynch | kSimT1SResponse);
        case kSimT1Abort:
            DropExchange();
            return BlockOf(kSimT1Abort | kSimT1SResponse);
        default:
            break;
    }
    if (!awaited_ || block.pcb != *awaited_) {
        return ErrorBlock(kSimT1OtherError);
    }
    awaited_.reset();
    if (block.pcb == (kSimT1Abort | kSimT1SResponse) || !held_) {
        return ErrorBlock(0);  // hands the right to send back to the reader
    }
    if (block.pcb == (kSimT1Ifs | kSimT1SResponse) && ValidIfs(block.inf)) {
        ifsc_ = block.inf[0];
    }
    SimT1Block answer = std::move(*held_);
    held_.reset();
    *fresh = true;
    return answer;
}

std::optional<SimT1Block> SimCardT1::TakeDroppingRequest() {
    if (requests_.empty() || !Dropping(requests_.front().pcb)) {
        return std::nullopt;
    }
    SimT1Request request = std::move(requests_.front());
    requests_.pop_front();
    DropExchange();
    if (request.pcb == kSimT1Abort) {
        awaited_ = kSimT1Abort | kSimT1SResponse;
    }
    return BlockOf(request.pcb, std::move(request.inf));
}

SimT1Block SimCardT1::Interject(SimT1Block answer) {
    if (requests_.empty() || Dropping(requests_.front().pcb)) {
        return answer;
    }
    SimT1Request request = std::move(requests_.front());
    requests_.pop_front();
    held_ = std::move(answer);
    awaited_ = static_cast<BYTE>(request.pcb | kSimT1SResponse);
    return BlockOf(request.pcb, std::move(request.inf));
}

SimT1Block SimCardT1::NextResponsePart() {
    const size_t count = std::min<size_t>(ifsd_, response_.size() - responseSent_);
    chaining_ = responseSent_ + count < response_.size();
    SimT1Block block;
    block.pcb = SimT1IPcb(ownSequence_, chaining_);
    block.inf.assign(response_.begin() + responseSent_, response_.begin() + responseSent_ + count);
    ownSequence_ ^= 1;
    responseSent_ += count;
    return block;
}

SimT1Block SimCardT1::ErrorBlock(BYTE error) const {
    return BlockOf(SimT1RPcb(expected_, error));
}

// An R-block reporting an error is never the block to send again: a reader asking for a
// retransmission wants the card's last block of the exchange itself.
std::vector<BYTE> SimCardT1::Send(SimT1Block block) {
    block.nad = replyNad_;
    if (!SimT1IsRBlock(block.pcb) || (block.pcb & kErrorBits) == 0) {
        last_ = block;
    }
    return OnLine(block);
}

// The block as it leaves the card, spoilt by the next fault if one is queued.
std::vector<BYTE> SimCardT1::OnLine(const SimT1Block& block) {
    const SimT1Fault fault = faults_.empty() ? SimT1Fault::none : faults_.front();
    if (!faults_.empty()) {
        faults_.pop_front();
    }
    SimT1Block sent = block;
    if (fault == SimT1Fault::wrongSequence && SimT1IsIBlock(sent.pcb)) {
        sent.pcb ^= 0x40;
    } else if (fault == SimT1Fault::wrongSequence && SimT1IsRBlock(sent.pcb)) {
        sent.pcb ^= 0x10;
    }
    std::vector<BYTE> frame = SimT1Frame(sent, crc_);
    switch (fault) {
        case SimT1Fault::badEdc:
            frame.back() ^= 0xFF;
            break;
        case SimT1Fault::badLength:
            frame.push_back(0x00);
            break;
        case SimT1Fault::silent:
            frame.clear();
            break;
        default:
            break;
    }
    return frame;
}
