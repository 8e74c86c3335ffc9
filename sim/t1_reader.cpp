// T=1 run by the reader model.
#include "t1_reader.h"

#include <algorithm>

#include "line_convention.h"

namespace {

constexpr BYTE kReaderIfsd = 254;
constexpr int kMaxRepeats = 3;
constexpr int kMaxRoundsPerBlock = 64;  // S-requests answered for one block before giving up
constexpr size_t kMaxAnswer = 65538;    // the longest extended answer: 65536 bytes and the status

// Bit 0x20 marks a response only in an S-block; in an I-block the same bit means that more blocks
// follow, so the block type is tested as well.
bool IsSResponse(BYTE pcb) {
    return SimT1IsSBlock(pcb) && (pcb & kSimT1SResponse) != 0;
}

SimT1Block BlockOf(BYTE pcb, std::vector<BYTE> inf = {}) {
    SimT1Block block;
    block.pcb = pcb;
    block.inf = std::move(inf);
    return block;
}

// A size of 0 must not get through: SendCommand would then chain empty I-blocks without getting
// any further into the command.
bool ValidIfs(const std::vector<BYTE>& inf) {
    return inf.size() == 1 && inf[0] >= 1 && inf[0] <= kSimT1MaxInf;
}

}  // namespace

// Needed after each card reset, since both ends number their I-blocks from 0 again and the IFS
// offer falls due once more.
void SimT1Reader::Start(const SimAtrReading& atr) {
    ifsc_ = atr.ifsc;
    crc_ = atr.crc;
    inverse_ = atr.inverse;
    ownSequence_ = 0;
    cardSequence_ = 0;
    ifsOffered_ = false;
}

std::optional<std::vector<BYTE>> SimT1Reader::Transmit(SimCard& card, const std::vector<BYTE>& command) {
    if (!ifsOffered_) {
        // Set before the exchange, so the offer goes out once per Start even when it fails.
        ifsOffered_ = true;
        // The card may take the offer (S(IFS response)) or decline it (an R-block).
        if (!Talk(card, BlockOf(kSimT1Ifs, {kReaderIfsd}))) {
            return std::nullopt;
        }
    }
    std::optional<SimT1Block> first = SendCommand(card, command);
    if (!first) {
        return std::nullopt;
    }
    return ReceiveAnswer(card, *first);
}

// The card's next I-block, R-block or S(response) after `block`, with the S-requests and the
// retransmissions in between dealt with.
std::optional<SimT1Block> SimT1Reader::Talk(SimCard& card, const SimT1Block& block) {
    // What goes on the line changes to R-blocks and S(response)s as the rounds go by, while
    // `block` stays the one that answers are judged against.
    SimT1Block toSend = block;
    int repeats = 0;
    for (int round = 0; round < kMaxRoundsPerBlock; ++round) {
        const std::vector<BYTE> line = card.Exchange(SimLineBytes(SimT1Frame(toSend, crc_), inverse_));
        if (line.empty()) {
            return std::nullopt;
        }
        SimT1Block answer;
        const SimT1Check check = SimT1Parse(SimLineBytes(line, inverse_), crc_, &answer);
        const bool good = check == SimT1Check::good;
        // An R-block carrying the number of the I-block just sent asks for it again; the other
        // number acknowledges it. After I-block 0, PCB 0x80 is a repeat request and 0x90 an
        // acknowledgement.
        const bool asksAgain = good && SimT1IsIBlock(block.pcb) && SimT1IsRBlock(answer.pcb) &&
                               SimT1SequenceOfR(answer.pcb) == SimT1SequenceOfI(block.pcb);
        const bool wrongSequence = good && SimT1IsIBlock(answer.pcb) && SimT1SequenceOfI(answer.pcb) != cardSequence_;
        if (!good || asksAgain || wrongSequence) {
            // Counted over the whole call and not reset by a good S-request: three repeats go out,
            // and the fourth bad answer gives up.
            if (++repeats > kMaxRepeats) {
                return std::nullopt;
            }
            const BYTE error = check == SimT1Check::badEdc ? kSimT1EdcError : kSimT1OtherError;
            // The R-block names the I-block still awaited from the card. With cardSequence_ 1 and
            // a bad checksum its PCB is 0x91.
            toSend = asksAgain ? block : BlockOf(SimT1RPcb(cardSequence_, error));
            continue;
        }
        if (answer.pcb == kSimT1Wtx) {
            toSend = BlockOf(kSimT1Wtx | kSimT1SResponse, answer.inf);
        } else if (answer.pcb == kSimT1Ifs && ValidIfs(answer.inf)) {
            // Applies from the next I-block that SendCommand cuts; a repeat of the current one
            // keeps its old size.
            ifsc_ = answer.inf[0];
            toSend = BlockOf(kSimT1Ifs | kSimT1SResponse, answer.inf);
        } else if (SimT1IsSBlock(answer.pcb) && !IsSResponse(answer.pcb)) {
            return std::nullopt;  // ABORT, a bad IFS request, or a request not known
        } else if (answer.pcb == kSimT1VppError) {
            // 0xE4 has the response bit set, so the request test above does not catch it.
            return std::nullopt;
        } else {
            return answer;
        }
    }
    return std::nullopt;
}

// Sends the command in chained I-blocks; the answer is the card's block after the last one.
std::optional<SimT1Block> SimT1Reader::SendCommand(SimCard& card, const std::vector<BYTE>& command) {
    size_t sent = 0;
    for (;;) {
        // With IFSC 32 and ownSequence_ 0, a 70-byte command goes out as 32, 32 and 6 bytes with
        // PCBs 0x20, 0x60 and 0x00. An empty command still sends one empty I-block.
        const size_t count = std::min<size_t>(ifsc_, command.size() - sent);
        const bool more = sent + count < command.size();
        SimT1Block block = BlockOf(SimT1IPcb(ownSequence_, more));
        block.inf.assign(command.begin() + sent, command.begin() + sent + count);
        std::optional<SimT1Block> answer = Talk(card, block);
        if (!answer) {
            return std::nullopt;
        }
        if (!more) {
            ownSequence_ ^= 1;  // the card's I-block acknowledges the last one
            return answer;
        }
        // In mid-chain only an R-block asking for the next number lets the command go on.
        if (!SimT1IsRBlock(answer->pcb) || SimT1SequenceOfR(answer->pcb) == ownSequence_) {
            return std::nullopt;
        }
        ownSequence_ ^= 1;
        sent += count;
    }
}

std::optional<std::vector<BYTE>> SimT1Reader::ReceiveAnswer(SimCard& card, SimT1Block block) {
    std::vector<BYTE> answer;
    for (size_t blocks = 0;; ++blocks) {
        // The block count stops a chain of empty I-blocks, which the size limit alone would let
        // run on.
        if (blocks > kMaxAnswer || !SimT1IsIBlock(block.pcb) || SimT1SequenceOfI(block.pcb) != cardSequence_ ||
            answer.size() + block.inf.size() > kMaxAnswer) {
            return std::nullopt;
        }
        // Flipped before the R-block below is built, because that names the next block wanted:
        // after I-block 0 it is 0x90.
        cardSequence_ ^= 1;
        answer.insert(answer.end(), block.inf.begin(), block.inf.end());
        if (!SimT1More(block.pcb)) {
            return answer;
        }
        std::optional<SimT1Block> next = Talk(card, BlockOf(SimT1RPcb(cardSequence_, 0)));
        if (!next) {
            return std::nullopt;
        }
        block = std::move(*next);
    }
}
