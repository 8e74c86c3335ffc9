// The reader's TPDU level, choosing between the T=0 character exchange and passing T=1 blocks.
#include "tpdu_slot_protocol.h"

#include "apdu_protocol.h"
#include "t0_tpdu_protocol.h"

namespace {

constexpr BYTE kT0 = 0;

}  // namespace

// The host's bytes are line bytes in the card's convention: the T=0 path reads them in direct
// convention and answers in the card's; T=1 blocks go to the card untouched.
void ScenarioTpduProtocol::Transmit(SimCard& card, const std::vector<BYTE>& command, SimXfrAnswer& answer) {
    const SimAtrReading atr = Atr();
    const BYTE protocol = ParametersProtocol().value_or(atr.defaultProtocol);
    if (protocol == kT0) {
        answer = SimT0TpduTransmit(card, command, atr.inverse);
        return;
    }
    card.Exchange(command, answer.data);
    answer.mute = answer.data.empty();
}

std::shared_ptr<SimSlotProtocol> SlotProtocolFor(const SimCcidClassDescriptor& ccid) {
    const bool tpdu = (ccid.dwFeatures & kSimLevelTpdu) != 0;
    const bool apdu = (ccid.dwFeatures & (kSimLevelShortApdu | kSimLevelExtendedApdu)) != 0;
    if (apdu && !tpdu) {
        return std::make_shared<SimApduProtocol>();
    }
    return std::make_shared<ScenarioTpduProtocol>();
}
