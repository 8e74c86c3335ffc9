// The card's commands and their ISO 7816-4 status words.
#include "card_application.h"

#include <algorithm>
#include <utility>

namespace {

// Runs one command APDU against an in-memory file system and returns data followed by a status
// word. Process calls Dispatch, which parses, checks class and instruction through Classify, and
// picks the handler; handlers return data and status separately, and Process joins them. SELECT
// sets current_, which READ and UPDATE BINARY rely on. HoldResponse parks data in held_ for GET
// RESPONSE to hand out in parts, and other commands drop it.
constexpr BYTE kInterindustryClass = 0x00;
constexpr BYTE kSelect = 0xA4;
constexpr BYTE kReadBinary = 0xB0;
constexpr BYTE kUpdateBinary = 0xD6;
constexpr BYTE kGetChallenge = 0x84;
constexpr BYTE kGetResponse = 0xC0;

constexpr WORD kDone = 0x9000;
constexpr WORD kEndOfFile = 0x6282;
constexpr WORD kWrongLength = 0x6700;
constexpr WORD kNothingWaiting = 0x6985;
constexpr WORD kNoCurrentEf = 0x6986;
constexpr WORD kFileNotFound = 0x6A82;
constexpr WORD kFileTooSmall = 0x6A84;
constexpr WORD kWrongP1P2 = 0x6A86;
constexpr WORD kOffsetOutside = 0x6B00;
constexpr WORD kUnknownInstruction = 0x6D00;
constexpr WORD kUnknownClass = 0x6E00;
constexpr BYTE kExactLength = 0x6C;   // SW1: wrong Le, SW2 the length available
constexpr BYTE kMoreWaiting = 0x61;   // SW1: SW2 bytes (00: 256 or more) wait for GET RESPONSE

constexpr BYTE kSelectByFileId = 0x00;
constexpr BYTE kAnswerFcp = 0x00;
constexpr BYTE kAnswerNothing = 0x0C;
constexpr BYTE kShortFileIdAddressing = 0x80;  // P1 bit 8 of READ/UPDATE BINARY
constexpr size_t kSmallFileSize = 32;
constexpr size_t kLargeFileSize = 1024;

// FCP template tags.
constexpr BYTE kFcpTag = 0x62;
constexpr BYTE kSizeTag = 0x80;
constexpr BYTE kDescriptorTag = 0x82;
constexpr BYTE kFileIdTag = 0x83;
constexpr BYTE kTransparentEf = 0x01;
constexpr BYTE kDedicatedFile = 0x38;

// One row serves two uses: it makes the command known to Dispatch, and its kind tells which way
// the data travels in T=0.
struct Command {
    BYTE cla;
    BYTE ins;
    SimCommandKind kind;
};

const Command kCommands[] = {
    {kInterindustryClass, kSelect, SimCommandKind::toCard},
    {kInterindustryClass, kReadBinary, SimCommandKind::fromCard},
    {kInterindustryClass, kUpdateBinary, SimCommandKind::toCard},
    {kInterindustryClass, kGetChallenge, SimCommandKind::fromCard},
    {kInterindustryClass, kGetResponse, SimCommandKind::fromCard},
    {kSimEchoClass, kSimEchoInstruction, SimCommandKind::toCard},
};

// P1 is the high byte: P1 01, P2 20 gives offset 0x120, or 288.
size_t Offset(const SimApdu& apdu) {
    return (static_cast<size_t>(apdu.p1) << 8) | apdu.p2;
}

bool ParametersZero(const SimApdu& apdu) {
    return apdu.p1 == 0 && apdu.p2 == 0;
}

// A length of 256 wraps to 6C00, where 00 stands for 256; callers use this only up to that length.
WORD ExactLengthStatus(size_t available) {
    return static_cast<WORD>((kExactLength << 8) | (available & 0xFF));
}

// 44 waiting bytes give 612C, while 256 or more give 6100.
WORD MoreWaitingStatus(size_t waiting) {
    return static_cast<WORD>((kMoreWaiting << 8) | (waiting >= kSimShortMaxNe ? 0 : waiting));
}

// A variable answer as Le allows it.
std::pair<std::vector<BYTE>, WORD> Respond(std::vector<BYTE> data, DWORD ne) {
    // Without Le the command still succeeds and its data is dropped. With Le too short nothing is
    // sent but the length: the 13-byte FCP asked for with Le 5 gives 6C0D.
    if (ne == 0) {
        return {{}, kDone};
    }
    if (ne >= data.size()) {
        return {std::move(data), kDone};
    }
    return {{}, data.size() <= kSimShortMaxNe ? ExactLengthStatus(data.size()) : kWrongLength};
}

// Numbers go high byte first. File 0102 with 1024 bytes gives 62 0B 80 02 04 00 82 01 01 83 02 01
// 02.
std::vector<BYTE> FcpTemplate(WORD fileId, bool directory, size_t size) {
    std::vector<BYTE> body = {kSizeTag,       2, static_cast<BYTE>(size >> 8), static_cast<BYTE>(size),
                              kDescriptorTag, 1, directory ? kDedicatedFile : kTransparentEf,
                              kFileIdTag,     2, static_cast<BYTE>(fileId >> 8), static_cast<BYTE>(fileId)};
    std::vector<BYTE> fcp = {kFcpTag, static_cast<BYTE>(body.size())};
    fcp.insert(fcp.end(), body.begin(), body.end());
    return fcp;
}

}  // namespace

namespace {

// The contents every new card's files start with: byte i is i modulo 256. Made once; a card
// takes its own copy.
const std::vector<BYTE>& CountingContents(size_t size) {
    static const std::vector<BYTE> counting = [] {
        std::vector<BYTE> bytes(kLargeFileSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<BYTE>(i);
        }
        return bytes;
    }();
    static const std::vector<BYTE> small(counting.begin(), counting.begin() + kSmallFileSize);
    // Any size other than kSmallFileSize gets the full 1024 bytes.
    return size == kSmallFileSize ? small : counting;
}

}  // namespace

SimCardApplication::SimCardApplication() {
    files_[kSimMasterFile] = {true, {}};
    files_[kSimSmallFile] = {false, CountingContents(kSmallFileSize)};
    files_[kSimLargeFile] = {false, CountingContents(kLargeFileSize)};
}

void SimCardApplication::PutFile(WORD fileId, std::vector<BYTE> contents) {
    // Replacing the selected file is fine for the session: current_ holds an id, not a pointer, so
    // the next read finds the new contents.
    files_[fileId] = {false, std::move(contents)};
}

std::optional<std::vector<BYTE>> SimCardApplication::File(WORD fileId) const {
    const auto found = files_.find(fileId);
    if (found == files_.end()) {
        // An absent file gives nullopt, which sets it apart from an empty file or a directory,
        // both of which give an empty vector.
        return std::nullopt;
    }
    return found->second.contents;
}

// challengeState_ is left alone, so the challenge sequence runs on across resets instead of
// starting again.
void SimCardApplication::ResetSession() {
    current_.reset();
    held_.clear();
}

SimCommandKind SimCardApplication::Classify(BYTE cla, BYTE ins) const {
    bool knownClass = false;
    for (const Command& command : kCommands) {
        if (command.cla == cla && command.ins == ins) {
            return command.kind;
        }
        // Remembers that some row has this class, so 80 A4 is an unknown instruction but 90 A4 an
        // unknown class.
        knownClass = knownClass || command.cla == cla;
    }
    return knownClass ? SimCommandKind::unknownInstruction : SimCommandKind::unknownClass;
}

// Replaces whatever waited before. The status is kept back until GET RESPONSE hands out the last
// byte.
void SimCardApplication::HoldResponse(std::vector<BYTE> data, WORD status) {
    held_ = std::move(data);
    heldStatus_ = status;
}

std::vector<BYTE> SimCardApplication::Process(const std::vector<BYTE>& command) {
    Answer answer = Dispatch(command);
    answer.data.push_back(static_cast<BYTE>(answer.status >> 8));
    answer.data.push_back(static_cast<BYTE>(answer.status));
    return answer.data;
}

SimCardApplication::Answer SimCardApplication::Dispatch(const std::vector<BYTE>& command) {
    SimApdu apdu;
    const bool parsed = SimParseApdu(command, &apdu);
    // This comes before the other checks, so even a command that is then refused drops the waiting
    // answer, as does one that cannot be parsed. A refused GET RESPONSE leaves it in place.
    if (!parsed || apdu.ins != kGetResponse) {
        held_.clear();  // an answer waits only until the next command
    }
    if (!parsed) {
        return {{}, kWrongLength};
    }
    switch (Classify(apdu.cla, apdu.ins)) {
        case SimCommandKind::unknownClass:
            return {{}, kUnknownClass};
        case SimCommandKind::unknownInstruction:
            return {{}, kUnknownInstruction};
        default:
            break;
    }
    switch (apdu.ins) {
        case kSelect:
            return Select(apdu);
        case kReadBinary:
            return ReadBinary(apdu);
        case kUpdateBinary:
            return UpdateBinary(apdu);
        case kGetChallenge:
            return GetChallenge(apdu);
        case kGetResponse:
            return GetResponse(apdu);
        // Classify has let through only the rows of kCommands, so what remains here is the echo
        // command. A new row needs its own case above, or it would run as Echo.
        default:
            return Echo(apdu);
    }
}

SimCardApplication::Answer SimCardApplication::Select(const SimApdu& apdu) {
    if (apdu.p1 != kSelectByFileId || (apdu.p2 != kAnswerFcp && apdu.p2 != kAnswerNothing)) {
        return {{}, kWrongP1P2};
    }
    if (apdu.data.size() != 2) {
        return {{}, kWrongLength};
    }
    const WORD fileId = static_cast<WORD>((apdu.data[0] << 8) | apdu.data[1]);
    const auto found = files_.find(fileId);
    if (found == files_.end()) {
        return {{}, kFileNotFound};
    }
    // The selection changes before the answer is built, so it stands even when a short Le yields
    // 6Cxx. The refusals above leave the earlier selection in force.
    current_ = fileId;
    if (apdu.p2 == kAnswerNothing) {
        return {{}, kDone};
    }
    auto [data, status] = Respond(FcpTemplate(fileId, found->second.directory, found->second.contents.size()), apdu.ne);
    return {std::move(data), status};
}

// Null means nothing is selected, or the selection is a directory such as the master file. The
// lookup is made afresh for each command.
SimCardApplication::SimFile* SimCardApplication::CurrentEf() {
    if (!current_) {
        return nullptr;
    }
    const auto found = files_.find(*current_);
    return found == files_.end() || found->second.directory ? nullptr : &found->second;
}

SimCardApplication::Answer SimCardApplication::ReadBinary(const SimApdu& apdu) {
    if ((apdu.p1 & kShortFileIdAddressing) != 0) {
        return {{}, kWrongP1P2};
    }
    if (!apdu.data.empty() || apdu.ne == 0) {
        return {{}, kWrongLength};
    }
    SimFile* file = CurrentEf();
    if (file == nullptr) {
        return {{}, kNoCurrentEf};
    }
    const size_t offset = Offset(apdu);
    // An offset equal to the size passes and reads zero bytes with 6282. This check also keeps the
    // subtraction below from wrapping.
    if (offset > file->contents.size()) {
        return {{}, kOffsetOutside};
    }
    const size_t available = file->contents.size() - offset;
    // In a 32-byte file, offset 30 with Le 16 leaves 2 available, so 2 bytes go out with 6282.
    const size_t count = std::min<size_t>(available, apdu.ne);
    std::vector<BYTE> data(file->contents.begin() + offset, file->contents.begin() + offset + count);
    return {std::move(data), apdu.ne > available ? kEndOfFile : kDone};
}

SimCardApplication::Answer SimCardApplication::UpdateBinary(const SimApdu& apdu) {
    if ((apdu.p1 & kShortFileIdAddressing) != 0) {
        return {{}, kWrongP1P2};
    }
    if (apdu.data.empty()) {
        return {{}, kWrongLength};
    }
    SimFile* file = CurrentEf();
    if (file == nullptr) {
        return {{}, kNoCurrentEf};
    }
    const size_t offset = Offset(apdu);
    if (offset > file->contents.size()) {
        return {{}, kOffsetOutside};
    }
    // The whole write is refused before a byte changes, and a file never grows: 3 bytes at offset
    // 30 of 32 exceed the 2 left and give 6A84.
    if (apdu.data.size() > file->contents.size() - offset) {
        return {{}, kFileTooSmall};
    }
    std::copy(apdu.data.begin(), apdu.data.end(), file->contents.begin() + offset);
    return {{}, kDone};
}

// A xorshift sequence: unpredictable enough for a test card, and the same in every run.
SimCardApplication::Answer SimCardApplication::GetChallenge(const SimApdu& apdu) {
    if (!ParametersZero(apdu)) {
        return {{}, kWrongP1P2};
    }
    if (!apdu.data.empty() || apdu.ne == 0) {
        return {{}, kWrongLength};
    }
    std::vector<BYTE> challenge(apdu.ne);
    for (BYTE& value : challenge) {
        // One step per byte, of which the top 8 bits are used. The state must never be zero, since
        // zero would repeat forever; a nonzero start stays nonzero through these steps.
        challengeState_ ^= challengeState_ << 13;
        challengeState_ ^= challengeState_ >> 17;
        challengeState_ ^= challengeState_ << 5;
        value = static_cast<BYTE>(challengeState_ >> 24);
    }
    return {std::move(challenge), kDone};
}

SimCardApplication::Answer SimCardApplication::GetResponse(const SimApdu& apdu) {
    if (!ParametersZero(apdu)) {
        return {{}, kWrongP1P2};
    }
    if (!apdu.data.empty() || apdu.ne == 0) {
        return {{}, kWrongLength};
    }
    if (held_.empty()) {
        return {{}, kNothingWaiting};
    }
    if (apdu.ne > held_.size()) {
        // What waits stays for a command with the right Le.
        return {{}, held_.size() <= kSimShortMaxNe ? ExactLengthStatus(held_.size()) : kWrongLength};
    }
    // The part is copied out before the erase. With 300 bytes held, Le 00 takes 256 and leaves 44,
    // so the status is 612C; a further Le 2C takes the rest and brings heldStatus_.
    std::vector<BYTE> part(held_.begin(), held_.begin() + apdu.ne);
    held_.erase(held_.begin(), held_.begin() + apdu.ne);
    return {std::move(part), held_.empty() ? heldStatus_ : MoreWaitingStatus(held_.size())};
}

SimCardApplication::Answer SimCardApplication::Echo(const SimApdu& apdu) {
    if (!ParametersZero(apdu)) {
        return {{}, kWrongP1P2};
    }
    // Data without Le is accepted and answered with 9000 alone.
    auto [data, status] = Respond(apdu.data, apdu.ne);
    return {std::move(data), status};
}
