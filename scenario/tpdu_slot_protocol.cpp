// The reader's TPDU level, choosing between the T=0 character exchange and passing T=1 blocks.
#include "tpdu_slot_protocol.h"

#include "apdu_protocol.h"
#include "t0_tpdu_protocol.h"

namespace {

constexpr BYTE kT0 = 0;

}  // namespace

SimXfrAnswer ScenarioTpduProtocol::Transmit(SimCard& card, const std::vector<BYTE>& command) {
    const SimAtrReading atr = Atr();
    const BYTE protocol = ParametersProtocol().value_or(atr.defaultProtocol);
    const bool pps = !command.empty() && command[0] == kSimPpss;
    SimXfrAnswer answer;
    if (protocol == kT0 && !pps) {
        const std::optional<std::vector<BYTE>> reply = SimRunT0Tpdu(card, command, atr.inverse);
        answer.mute = !reply;
        answer.data = reply.value_or(std::vector<BYTE>());
        return answer;
    }
    answer.data = card.Exchange(command);
    answer.mute = answer.data.empty();
    return answer;
}

std::shared_ptr<SimSlotProtocol> SlotProtocolFor(const SimCcidClassDescriptor& ccid) {
    const bool tpdu = (ccid.dwFeatures & kSimLevelTpdu) != 0;
    const bool apdu = (ccid.dwFeatures & (kSimLevelShortApdu | kSimLevelExtendedApdu)) != 0;
    if (apdu && !tpdu) {
        return std::make_shared<SimApduProtocol>();
    }
    return std::make_shared<ScenarioTpduProtocol>();
}
