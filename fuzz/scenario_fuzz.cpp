// The scenario reader on any text: it accepts the text or answers a message naming the file and
// line at fault; an accepted scenario refers only to readers, cards and slots it declares.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "scenario.h"

namespace {

const char kFileName[] = "fuzz.txt";

// Runs only on scenarios the parser accepted. Indexes in an action are zero-based positions in the
// scenario's own lists, so each must be below the size of its list.
void CheckAccepted(const Scenario& scenario) {
    for (const ScenarioAction& action : scenario.actions) {
        switch (action.kind) {
        case ActionKind::importRegistry:
            FUZZ_CHECK(!action.file.empty(), "registry action without a file");
            break;
        case ActionKind::installDriver:
            FUZZ_CHECK(!action.driver.empty(), "driver action without a driver");
            break;
        // An insert needs a valid card as well as a valid reader and slot, so it checks the card
        // and then shares the checks of a removal, which looks at no card.
        case ActionKind::insert:
            FUZZ_CHECK(action.card < scenario.cards.size(), "insert of an undeclared card");
            [[fallthrough]];
        case ActionKind::remove:
            // The reader bound comes first because the slot check indexes the reader list with it.
            FUZZ_CHECK(action.reader < scenario.readers.size(), "card action on an undeclared reader");
            FUZZ_CHECK(action.slot < scenario.readers[action.reader].config.slotCount,
                       "card action on a slot the reader does not have");
            break;
        case ActionKind::plug:
        case ActionKind::unplug:
        case ActionKind::answerFault:
            FUZZ_CHECK(action.reader < scenario.readers.size(), "action on an undeclared reader");
            break;
        case ActionKind::transferFault:
            FUZZ_CHECK(action.reader < scenario.readers.size(), "fault on an undeclared reader");
            FUZZ_CHECK(action.interfaceIndex < scenario.readers[action.reader].config.interfaces.size(),
                       "fault on an interface the reader does not have");
            break;
        case ActionKind::usbDevice:
            for (const ScenarioAction& other : scenario.actions) {
                // The address comparison lets an action skip itself. Two devices clash only when
                // vendor and product both match; the same vendor with another product passes.
                FUZZ_CHECK(&other == &action || other.kind != ActionKind::usbDevice ||
                               other.usbId.vendor != action.usbId.vendor || other.usbId.product != action.usbId.product,
                           "a real USB device named twice");
            }
            break;
        }
    }
    for (const ScenarioReader& reader : scenario.readers) {
        // With the slot check above, a reader of 4 slots takes slots 0 to 3.
        FUZZ_CHECK(reader.config.slotCount >= 1 && reader.config.slotCount <= 4, "reader with a slot count off 1..4");
        FUZZ_CHECK(!reader.config.interfaces.empty(), "reader without an interface");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ScenarioParse parse = ParseScenario(text, kFileName);
    if (parse.ok) {
        FUZZ_CHECK(parse.message.empty(), "accepted with a message: " + parse.message);
        CheckAccepted(parse.scenario);
    } else {
        // Searching backwards from position 0 can match only at the very start: "fuzz.txt:3: ..."
        // passes, "error in fuzz.txt:3" does not.
        FUZZ_CHECK(parse.message.rfind(std::string(kFileName) + ":", 0) == 0,
                   "refusal without the file and line: " + parse.message);
        FUZZ_CHECK(parse.message.find('\n') == std::string::npos, "refusal message of several lines");
    }
    // Refused text returns 0 too, so libFuzzer may keep it in the corpus.
    return 0;
}
