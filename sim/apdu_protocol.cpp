// The reader model at the APDU levels.
#include "apdu_protocol.h"

#include "apdu.h"
#include "line_convention.h"
#include "t0_tpdu_protocol.h"

namespace {

// Carries a whole command APDU to the card in the card's own protocol and returns the whole
// response. Transmit passes a host's PPS request through; for other commands it settles protocol_
// first if it is still empty, then hands the command to t1_ or TransmitT0. Start has to run for
// each new ATR, because protocol_ and the state of t1_ hold only until the next one. An empty
// result from either path ends as a mute answer.
constexpr BYTE kT1 = 1;
constexpr BYTE kMoreWaiting = 0x61;
constexpr BYTE kExactLength = 0x6C;
constexpr BYTE kGetResponseHeader[] = {0x00, 0xC0, 0x00, 0x00};
constexpr size_t kMaxGetResponses = 300;  // 65536 bytes in parts of 256, and some to spare
const std::vector<BYTE> kWrongLength = {0x67, 0x00};

// The answer must hold at least the two status bytes, or the subtraction wraps.
BYTE Sw1(const std::vector<BYTE>& answer) {
    return answer[answer.size() - 2];
}

BYTE Sw2(const std::vector<BYTE>& answer) {
    return answer.back();
}

// The card agrees to the protocol when its answer names it (with or without the rate asked for).
bool PpsAccepted(const std::vector<BYTE>& request, const std::vector<BYTE>& reply) {
    // The check byte is the XOR of the bytes before it, so an intact reply XORs to zero: FF 01 FE
    // gives FF ^ 01 = FE, then FE ^ FE = 0.
    BYTE check = 0;
    for (BYTE value : reply) {
        check ^= value;
    }
    return reply.size() >= 3 && reply[0] == kSimPpss && check == 0 && request.size() >= 2 &&
           (reply[1] & 0x0F) == (request[1] & 0x0F);
}

std::vector<BYTE> ToTpdu(const SimApdu& apdu) {
    std::vector<BYTE> tpdu = {apdu.cla, apdu.ins, apdu.p1, apdu.p2};
    if (!apdu.data.empty()) {
        // Le is left out when there is data, since P3 can only carry Lc; the card announces its
        // response with 61xx instead. Lc fits one byte because TransmitT0 turns extended APDUs
        // away first.
        tpdu.push_back(static_cast<BYTE>(apdu.data.size()));
        tpdu.insert(tpdu.end(), apdu.data.begin(), apdu.data.end());
    } else {
        tpdu.push_back(static_cast<BYTE>(apdu.ne));  // 256 becomes 00, as does "no Le"
    }
    return tpdu;
}

}  // namespace

void SimApduProtocol::Start(const std::vector<BYTE>& atr) {
    SimCardSlotProtocol::Start(atr);
    t1_.Start(SimReadAtr(atr));
    protocol_.reset();
}

void SimApduProtocol::Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) {
    const SimAtrReading atr = Atr();
    // The host speaks to a reader at an APDU level in direct convention, a PPS request included;
    // the reader converts what goes on the line for an inverse-convention card.
    if (!command.empty() && command[0] == kSimPpss) {
        answer.data = SimLineBytes(card.Exchange(SimLineBytes(command, atr.inverse)), atr.inverse);
        if (PpsAccepted(command, answer.data)) {
            // Recording the host's choice keeps the next command from choosing again; a refused
            // PPS leaves protocol_ as it was.
            protocol_ = command[1] & 0x0F;
        }
        answer.mute = answer.data.empty();
        return;
    }
    // A failed PPS leaves protocol_ empty, so this command ends mute and the next one tries the
    // PPS again.
    if (!protocol_) {
        protocol_ = ChooseProtocol(card, atr);
    }
    std::optional<std::vector<BYTE>> reply;
    if (protocol_ == kT1) {
        reply = t1_.Transmit(card, command);
    } else if (protocol_) {
        reply = TransmitT0(card, command, atr.inverse);
    }
    answer.mute = !reply || reply->empty();
    if (reply) {
        answer.data = std::move(*reply);
    }
}

std::optional<BYTE> SimApduProtocol::ChooseProtocol(SimCard& card, const SimAtrReading& atr) {
    const BYTE wanted = ParametersProtocol().value_or(atr.defaultProtocol);
    // With TA2 present the card's protocol wins even over the one the host set.
    if (wanted == atr.defaultProtocol || atr.specific) {
        return atr.defaultProtocol;
    }
    const std::vector<BYTE> request = {kSimPpss, wanted, static_cast<BYTE>(kSimPpss ^ wanted)};
    const std::vector<BYTE> reply = SimLineBytes(card.Exchange(SimLineBytes(request, atr.inverse)), atr.inverse);
    return PpsAccepted(request, reply) ? std::optional<BYTE>(wanted) : std::nullopt;
}

std::optional<std::vector<BYTE>> SimApduProtocol::TransmitT0(SimCard& card, const std::vector<BYTE>& command,
                                                             bool inverse) {
    SimApdu apdu;
    if (!SimParseApdu(command, &apdu) || apdu.extended) {
        return kWrongLength;
    }
    std::vector<BYTE> tpdu = ToTpdu(apdu);
    std::optional<std::vector<BYTE>> reply = SimRunT0Tpdu(card, tpdu, inverse);
    // Only one repeat is made, with the length the card named: 6C20 puts 20 into P3.
    if (reply && apdu.data.empty() && apdu.ne != 0 && Sw1(*reply) == kExactLength) {
        tpdu[4] = Sw2(*reply);
        reply = SimRunT0Tpdu(card, tpdu, inverse);
    }
    std::vector<BYTE> answer;
    // Each round keeps the data without its status and asks for what SW2 names: 6110 sends 00 C0
    // 00 00 10.
    for (size_t round = 0; reply && Sw1(*reply) == kMoreWaiting && round < kMaxGetResponses; ++round) {
        answer.insert(answer.end(), reply->begin(), reply->end() - 2);
        std::vector<BYTE> getResponse(std::begin(kGetResponseHeader), std::end(kGetResponseHeader));
        getResponse.push_back(Sw2(*reply));
        reply = SimRunT0Tpdu(card, getResponse, inverse);
    }
    // Silence in a later round also discards the parts already gathered.
    if (!reply) {
        return std::nullopt;
    }
    answer.insert(answer.end(), reply->begin(), reply->end());
    return answer;
}
