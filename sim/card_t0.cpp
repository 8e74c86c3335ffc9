// T=0 on the card's side: header, procedure bytes, data, status.
#include "card_t0.h"

namespace {

constexpr size_t kHeaderSize = 5;
constexpr BYTE kNull = 0x60;
constexpr BYTE kMoreWaiting = 0x61;
constexpr BYTE kExactLength = 0x6C;
constexpr BYTE kImplicitLe = 0x00;  // T=0 carries no Le with data: the card may answer up to 256

// 6X and 9X cannot be instructions: they would read as procedure bytes.
bool InvalidInstruction(BYTE ins) {
    return (ins & 0xF0) == 0x60 || (ins & 0xF0) == 0x90;
}

// Empty when nullBytes is 0, so callers can prepend it unconditionally.
std::vector<BYTE> Nulls(const SimT0Behaviour& behaviour) {
    return std::vector<BYTE>(behaviour.nullBytes, kNull);
}

std::vector<BYTE> Status(const SimT0Behaviour& behaviour, BYTE sw1, BYTE sw2) {
    std::vector<BYTE> out = Nulls(behaviour);
    out.push_back(sw1);
    out.push_back(sw2);
    return out;
}

void Append(std::vector<BYTE>* out, const std::vector<BYTE>& more) {
    out->insert(out->end(), more.begin(), more.end());
}

}  // namespace

// Forgets a half-received header or command, so that the next byte counts as CLA.
void SimCardT0::Start() {
    header_.clear();
    data_.clear();
    takingData_ = false;
}

// Progress lives in header_, data_ and takingData_, so a command may arrive split over several
// calls. The fifth header byte goes to OnHeader, which either ends the command and clears header_
// or sets takingData_.
std::vector<BYTE> SimCardT0::Receive(const std::vector<BYTE>& bytes, SimCardApplication& application,
                                     const SimT0Behaviour& behaviour) {
    std::vector<BYTE> out;
    for (BYTE value : bytes) {
        if (!takingData_) {
            header_.push_back(value);
            if (header_.size() == kHeaderSize) {
                Append(&out, OnHeader(application, behaviour));
            }
            continue;
        }
        data_.push_back(value);
        // P3 is not 0 here, since OnHeader runs such a command at once. RunCommand clears the
        // state, so a following byte starts a new header.
        if (data_.size() == header_[4]) {
            Append(&out, RunCommand(application, behaviour));
        } else if (behaviour.byteByByte) {
            // Asks for the next byte; OnHeader asked for the first, and the last gets the status
            // instead. With P3 3, two requests come from here.
            Append(&out, Nulls(behaviour));
            out.push_back(static_cast<BYTE>(header_[1] ^ 0xFF));
        }
    }
    return out;
}

std::vector<BYTE> SimCardT0::OnHeader(SimCardApplication& application, const SimT0Behaviour& behaviour) {
    const BYTE ins = header_[1];
    SimCommandKind kind = application.Classify(header_[0], ins);
    // Overrides whatever Classify said, even an unknown class, so these end in 6D00.
    if (InvalidInstruction(ins)) {
        kind = SimCommandKind::unknownInstruction;
    }
    switch (kind) {
        case SimCommandKind::unknownClass:
            header_.clear();
            return Status(behaviour, 0x6E, 0x00);
        case SimCommandKind::unknownInstruction:
            header_.clear();
            return Status(behaviour, 0x6D, 0x00);
        case SimCommandKind::fromCard:
            return SendData(application, behaviour);
        case SimCommandKind::toCard:
            break;
    }
    // With no data to wait for, the command must run now: the size test in Receive comes after a
    // push and could never match 0.
    if (header_[4] == 0) {
        return RunCommand(application, behaviour);
    }
    takingData_ = true;
    std::vector<BYTE> out = Nulls(behaviour);
    out.push_back(behaviour.byteByByte ? static_cast<BYTE>(ins ^ 0xFF) : ins);
    return out;
}

// A fetch: the data goes with the status when the card has exactly P3 bytes (P3 0: 256).
std::vector<BYTE> SimCardT0::SendData(SimCardApplication& application, const SimT0Behaviour& behaviour) {
    // Copied because header_ is cleared for the next command while INS and P3 are still needed
    // below.
    const std::vector<BYTE> header = header_;
    header_.clear();
    std::vector<BYTE> answer = application.Process(header);
    // Process must return at least SW1 SW2; a shorter answer would make these indexes wrap.
    const BYTE sw1 = answer[answer.size() - 2];
    const BYTE sw2 = answer[answer.size() - 1];
    answer.resize(answer.size() - 2);
    const size_t expected = header[4] == 0 ? 256 : header[4];
    if (answer.empty()) {
        return Status(behaviour, sw1, sw2);
    }
    // The data is dropped, so the reader has to send the command again with the P3 given here. 256
    // bytes give 6C00, and P3 0 then matches.
    if (answer.size() != expected) {
        return Status(behaviour, kExactLength, static_cast<BYTE>(answer.size()));
    }
    std::vector<BYTE> out = Nulls(behaviour);
    if (!behaviour.byteByByte) {
        out.push_back(header[1]);
    }
    for (BYTE value : answer) {
        if (behaviour.byteByByte) {
            out.push_back(static_cast<BYTE>(header[1] ^ 0xFF));
        }
        out.push_back(value);
    }
    Append(&out, Status(behaviour, sw1, sw2));
    return out;
}

std::vector<BYTE> SimCardT0::RunCommand(SimCardApplication& application, const SimT0Behaviour& behaviour) {
    // Rebuilds an APDU from header and data: 00 A4 04 00 02 with 3F 00 becomes 00 A4 04 00 02 3F
    // 00 00. Without data, Lc is left out and only the Le follows P2.
    std::vector<BYTE> command(header_.begin(), header_.begin() + 4);
    if (!data_.empty()) {
        command.push_back(header_[4]);
        Append(&command, data_);
    }
    command.push_back(kImplicitLe);
    header_.clear();
    data_.clear();
    takingData_ = false;
    std::vector<BYTE> answer = application.Process(command);
    const BYTE sw1 = answer[answer.size() - 2];
    const BYTE sw2 = answer[answer.size() - 1];
    answer.resize(answer.size() - 2);
    if (answer.empty()) {
        return Status(behaviour, sw1, sw2);
    }
    // Counted before the move below, which gives the bytes away. The command's own status is held
    // with them, and the reader sees 61xx instead; 256 or more waiting bytes show as 6100.
    const size_t waiting = answer.size();
    application.HoldResponse(std::move(answer), static_cast<WORD>((sw1 << 8) | sw2));
    return Status(behaviour, kMoreWaiting, static_cast<BYTE>(waiting >= 256 ? 0 : waiting));
}
