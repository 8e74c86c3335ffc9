// Reading a scenario: one declaration or action per line (docs/scenarios.md). The first fault
// ends the reading with a message that names its line.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reader_models.h"
#include "scenario.h"
#include "scenario_options.h"
#include "scenario_words.h"

namespace {

constexpr uint32_t kMaxClockCompression = 1000;
constexpr uint32_t kMaxTriggerTime = 24u * 60u * 60u * 1000u;  // a day of platform time
constexpr uint32_t kMaxWaitNumber = 1000000;
constexpr uint32_t kMaxMessageNumber = 100000000;
constexpr size_t kMaxScenarioBytes = 1u << 20;

// Reads a real USB device's ids; a device may be named once.
std::string ReadUsbDevice(const Scenario& scenario, const std::string& word, usb_passthrough::UsbId* id) {
    const std::optional<usb_passthrough::UsbId> parsed = ParseScenarioUsbId(word);
    if (!parsed) {
        return "bad USB id " + Quoted(word) + " (vendor:product, four hexadecimal digits each, such as 08e6:4433)";
    }
    // The kind is compared first because actions of other kinds carry a `usbId` that no line has
    // set. Ids from the file and from the environment end up in the same list, so a device named
    // in both is refused too.
    for (const ScenarioAction& action : scenario.actions) {
        if (action.kind == ActionKind::usbDevice && action.usbId.vendor == parsed->vendor &&
            action.usbId.product == parsed->product) {
            return "USB device " + usb_passthrough::UsbIdText(*parsed) + " is already named";
        }
    }
    *id = *parsed;
    return std::string();
}

// Reads one text, once: the line counter and the scenario are not reset. A line goes from
// ParseText to ParseLine, which hands it to a declaration's method or, directly or through
// ParseTriggered, to ParseAction. Names are looked up among what earlier lines declared, so a
// reader or card must stand above the first action that uses it.
class Parser {
public:
    explicit Parser(std::string fileName) : fileName_(std::move(fileName)) {}

    // False with `message_` set at the first fault.
    bool ParseText(const std::string& text);
    Scenario& Result() { return scenario_; }
    const std::string& Message() const { return message_; }

private:
    // These methods answer an empty text on success, or the bare wording of the fault; ParseText
    // adds the file and line in one place.
    std::string ParseLine(const std::vector<std::string>& words);
    std::string ParseClock(const std::vector<std::string>& words);
    std::string ParseCapture(const std::vector<std::string>& words);
    std::string ParseMessageTrigger(const std::vector<std::string>& words);
    std::string ParseReader(const std::vector<std::string>& words);
    std::string ParseCard(const std::vector<std::string>& words);
    std::string ParseTriggered(const std::vector<std::string>& words);
    // `first` is the index of the action's verb in `words`: 0 on a plain line, 2 after a time, 3
    // after "wait <n>", and 3 or 4 after "message <n>", depending on the slot option.
    std::string ParseAction(const std::vector<std::string>& words, size_t first, ScenarioTrigger trigger);
    std::string ParseDriver(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string ParseRegistry(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string ParseReaderOnly(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string ParseInsert(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string ParseRemove(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string ParseFault(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string ParseUsb(const std::vector<std::string>& words, size_t first, ScenarioAction* action);
    std::string FindReader(const std::string& name, size_t* index) const;
    std::string FindCard(const std::string& name, size_t* index) const;
    std::string ParseSlotOption(const std::vector<std::string>& words, size_t first, ScenarioAction* action) const;

    std::string fileName_;
    int line_ = 0;
    Scenario scenario_;
    std::string message_;
};

bool Parser::ParseText(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Raised before the test for an empty line, so lines without words count too and the first
        // line of the text is 1.
        line_++;
        const std::vector<std::string> words = SplitScenarioLine(line);
        if (words.empty()) {
            continue;
        }
        const std::string fault = ParseLine(words);
        if (!fault.empty()) {
            message_ = ScenarioMessage(fileName_, line_, fault);
            return false;
        }
    }
    return true;
}

std::string Parser::ParseLine(const std::vector<std::string>& words) {
    const std::string& keyword = words[0];
    if (keyword == "clock") {
        return ParseClock(words);
    }
    if (keyword == "capture") {
        return ParseCapture(words);
    }
    if (keyword == "reader") {
        return ParseReader(words);
    }
    if (keyword == "card") {
        return ParseCard(words);
    }
    if (keyword == "at") {
        return ParseTriggered(words);
    }
    // A default trigger is of kind boot, so an action without "at" belongs to the boot. Words that
    // are no keyword at all also end here, and ParseAction refuses them.
    return ParseAction(words, 0, ScenarioTrigger());
}

std::string Parser::ParseClock(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return "'clock' needs a compression factor";
    }
    if (words.size() > 2) {
        return "unexpected " + Quoted(words[2]);
    }
    if (scenario_.clockCompression) {
        return "the clock compression is already set";
    }
    const std::optional<uint32_t> factor = ParseScenarioNumber(words[1], kMaxClockCompression);
    if (!factor || *factor == 0) {
        return "bad value " + Quoted(words[1]) + " for 'clock' (1 to 1000)";
    }
    scenario_.clockCompression = *factor;
    return std::string();
}

std::string Parser::ParseCapture(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return "'capture' needs a file";
    }
    if (words.size() > 2) {
        return "unexpected " + Quoted(words[2]);
    }
    if (scenario_.capture) {
        return "the capture is already set";
    }
    // The path is kept as written; nothing is opened or checked here.
    scenario_.capture = ScenarioCapture{words[1], line_};
    return std::string();
}

std::string Parser::ParseReader(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return "'reader' needs a name and a model";
    }
    if (!IsScenarioName(words[1])) {
        return "bad name " + Quoted(words[1]);
    }
    size_t existing = 0;
    // An empty answer means that the name was found, so here a successful lookup is the fault.
    if (FindReader(words[1], &existing).empty()) {
        return "reader " + Quoted(words[1]) + " is already declared";
    }
    const ReaderModel* model = FindReaderModel(words[2]);
    if (model == nullptr) {
        return "unknown model " + Quoted(words[2]);
    }
    ScenarioReader reader{words[1], words[2], ReaderModelConfig(*model), line_};
    std::vector<std::string> options;
    for (auto word = words.begin() + 3; word != words.end(); ++word) {
        // The whole word is compared, so "escape" with another value goes on to
        // ApplyReaderOptions, whose table has no such option, and is refused there.
        if (*word == kEchoEscapeOption) {
            reader.echoEscape = true;  // the reader's behaviour, not its hardware description
        } else {
            options.push_back(*word);
        }
    }
    // The options work on the local `reader`, so a configuration that a bad option left half
    // changed is dropped and does not reach the scenario.
    const std::string fault = ApplyReaderOptions(*model, options, &reader.config);
    if (!fault.empty()) {
        return fault;
    }
    // Actions hold a reader's index in this list. The parser only appends to it, so an index stays
    // valid once it is handed out.
    scenario_.readers.push_back(std::move(reader));
    return std::string();
}

std::string Parser::ParseCard(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return "'card' needs a name";
    }
    if (!IsScenarioName(words[1])) {
        return "bad name " + Quoted(words[1]);
    }
    size_t existing = 0;
    if (FindCard(words[1], &existing).empty()) {
        return "card " + Quoted(words[1]) + " is already declared";
    }
    ScenarioCard card{words[1], SimIsoCardConfig(), {}, {}, line_};
    const std::vector<std::string> options(words.begin() + 2, words.end());
    const std::string fault = ApplyCardOptions(options, &card);
    if (!fault.empty()) {
        return fault;
    }
    scenario_.cards.push_back(std::move(card));
    return std::string();
}

// "at message <n> [slot=<s>] fault <reader> ...": only a fault names the reader whose commands count.
std::string Parser::ParseMessageTrigger(const std::vector<std::string>& words) {
    if (words.size() < 4) {
        return "'at message' needs a number and a fault";
    }
    const std::optional<uint32_t> number = ParseScenarioNumber(words[2], kMaxMessageNumber);
    if (!number || *number == 0) {
        return "bad message number " + Quoted(words[2]);
    }
    ScenarioTrigger trigger = {TriggerKind::message, *number, std::nullopt};
    size_t first = 3;
    const ScenarioOption option = SplitScenarioOption(words[3]);
    // A "slot" without a value does not match here; it stays at index 3 and is refused below
    // because it is not "fault".
    if (option.name == "slot" && option.value) {
        const std::optional<uint32_t> slot = ParseScenarioNumber(*option.value, 0xFF);
        if (!slot) {
            return "bad value " + Quoted(*option.value) + " for 'slot'";
        }
        trigger.slot = static_cast<BYTE>(*slot);
        first = 4;
    }
    // The length is tested again because the slot option moves `first`: "at message 5 slot=1" has
    // 4 words and `first` is 4, so words[4] would lie past the end.
    if (words.size() <= first || words[first] != "fault") {
        return "'at message' needs a fault";
    }
    // The slot can be checked only after ParseAction, since the fault's own words name the reader.
    // On success the new action is the last of the list, which back() relies on.
    const std::string fault = ParseAction(words, first, trigger);
    if (fault.empty() && trigger.slot) {
        const ScenarioReader& reader = scenario_.readers[scenario_.actions.back().reader];
        if (!ReaderHasSlot(reader.config, *trigger.slot)) {
            // ParseAction has already added the action, so it is taken back before the line is
            // refused. `reader` refers into the list of readers and not to the action, so it stays
            // valid for the message.
            scenario_.actions.pop_back();
            return "reader " + Quoted(reader.name) + " has no slot " + std::to_string(*trigger.slot);
        }
    }
    return fault;
}

// "at <ms> <action>", "at wait <n> <action>" or "at message <n> ...".
std::string Parser::ParseTriggered(const std::vector<std::string>& words) {
    ScenarioTrigger trigger;
    size_t first = 2;
    if (words.size() >= 2 && words[1] == "message") {
        return ParseMessageTrigger(words);
    }
    if (words.size() >= 2 && words[1] == "wait") {
        if (words.size() < 4) {
            return "'at wait' needs a number and an action";
        }
        const std::optional<uint32_t> number = ParseScenarioNumber(words[2], kMaxWaitNumber);
        if (!number || *number == 0) {
            return "bad wait number " + Quoted(words[2]);
        }
        trigger = {TriggerKind::wait, *number, std::nullopt};
        first = 3;
    } else {
        if (words.size() < 3) {
            return "'at' needs a time and an action";
        }
        std::string time = words[1];
        // The suffix is optional: "1500ms" becomes "1500". The size test leaves a bare "ms" whole,
        // so that no empty text goes to the number parser.
        if (time.size() > 2 && time.compare(time.size() - 2, 2, "ms") == 0) {
            time.resize(time.size() - 2);
        }
        const std::optional<uint32_t> milliseconds = ParseScenarioNumber(time, kMaxTriggerTime);
        // Unlike the wait and message numbers, 0 is not refused: it gives a time trigger at 0 ms
        // after the boot, which is not the same as the boot trigger of a line without "at".
        if (!milliseconds) {
            return "bad time " + Quoted(words[1]);
        }
        trigger = {TriggerKind::time, *milliseconds, std::nullopt};
    }
    return ParseAction(words, first, trigger);
}

// words[first] must exist, which the callers have checked. The verb's method fills the action,
// which is added only when there is no fault, so a refused line leaves the list as it was.
std::string Parser::ParseAction(const std::vector<std::string>& words, size_t first, ScenarioTrigger trigger) {
    using Step = std::string (Parser::*)(const std::vector<std::string>&, size_t, ScenarioAction*);
    struct Verb {
        const char* name;
        ActionKind kind;
        Step step;
    };
    // "plug" and "unplug" share a method because both take just a reader. "fault" starts as a
    // transferFault; answerFault has no verb here, and ParseFault hands the action to
    // ParseReaderFault, which reads the target.
    static const Verb verbs[] = {
        {"registry", ActionKind::importRegistry, &Parser::ParseRegistry},
        {"driver", ActionKind::installDriver, &Parser::ParseDriver},
        {"plug", ActionKind::plug, &Parser::ParseReaderOnly},
        {"unplug", ActionKind::unplug, &Parser::ParseReaderOnly},
        {"insert", ActionKind::insert, &Parser::ParseInsert},
        {"remove", ActionKind::remove, &Parser::ParseRemove},
        {"fault", ActionKind::transferFault, &Parser::ParseFault},
        {"usb", ActionKind::usbDevice, &Parser::ParseUsb},
    };
    for (const Verb& verb : verbs) {
        if (words[first] == verb.name) {
            ScenarioAction action{};
            action.kind = verb.kind;
            action.trigger = trigger;
            action.line = line_;
            // The action is not in the list yet while its method runs, so ReadUsbDevice does not
            // compare a new id with itself.
            const std::string fault = (this->*verb.step)(words, first, &action);
            if (fault.empty()) {
                scenario_.actions.push_back(std::move(action));
            }
            return fault;
        }
    }
    // `first` is 0 only on a line without "at". Declarations are not verbs, so "at 100 card x"
    // ends here as an unknown action.
    return (first == 0 ? "unknown keyword " : "unknown action ") + Quoted(words[first]);
}

std::string Parser::ParseDriver(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 2) {
        return "'driver' needs a driver library";
    }
    if (words.size() > first + 2) {
        return "unexpected " + Quoted(words[first + 2]);
    }
    // The library must pass the same name test as readers and cards, whereas ParseRegistry takes
    // any word as its file.
    if (!IsScenarioName(words[first + 1])) {
        return "bad driver library " + Quoted(words[first + 1]);
    }
    action->driver = words[first + 1];
    return std::string();
}

std::string Parser::ParseRegistry(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 2) {
        return "'registry' needs a registry file";
    }
    if (words.size() > first + 2) {
        return "unexpected " + Quoted(words[first + 2]);
    }
    action->file = words[first + 1];
    return std::string();
}

std::string Parser::ParseReaderOnly(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 2) {
        return Quoted(words[first]) + " needs a reader";
    }
    if (words.size() > first + 2) {
        return "unexpected " + Quoted(words[first + 2]);
    }
    return FindReader(words[first + 1], &action->reader);
}

std::string Parser::ParseInsert(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 3) {
        return "'insert' needs a card and a reader";
    }
    // The card is looked up first, so it is the one reported when both names are unknown. The slot
    // comes last because it is checked against the reader found here.
    std::string fault = FindCard(words[first + 1], &action->card);
    if (fault.empty()) {
        fault = FindReader(words[first + 2], &action->reader);
    }
    return fault.empty() ? ParseSlotOption(words, first + 3, action) : fault;
}

std::string Parser::ParseRemove(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 2) {
        return "'remove' needs a reader";
    }
    const std::string fault = FindReader(words[first + 1], &action->reader);
    return fault.empty() ? ParseSlotOption(words, first + 2, action) : fault;
}

// "fault <reader> <target> <kind>[=n] [interface=n]"
std::string Parser::ParseFault(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 4) {
        return "'fault' needs a reader, a pipe or 'answer', and a fault";
    }
    // The reader must be found first: its index picks the configuration that ParseReaderFault
    // receives.
    std::string fault = FindReader(words[first + 1], &action->reader);
    if (!fault.empty()) {
        return fault;
    }
    const std::vector<std::string> rest(words.begin() + first + 2, words.end());
    fault = ParseReaderFault(scenario_.readers[action->reader].config, rest, action);
    // How the run names the fault when it strikes.
    std::string what;
    // Joins the words after the reader with single spaces: "answer" and "x" give "answer x". The
    // label is built even when ParseReaderFault refused the words, but ParseAction then drops the
    // action and the label with it.
    for (const std::string& word : rest) {
        what += (what.empty() ? "" : " ") + word;
    }
    action->faultLabel =
        ScenarioMessage(fileName_, line_, "reader " + Quoted(words[first + 1]) + ": fault " + Quoted(what));
    return fault;
}

// "usb <vendor>:<product>"
std::string Parser::ParseUsb(const std::vector<std::string>& words, size_t first, ScenarioAction* action) {
    if (words.size() < first + 2) {
        return "'usb' needs a USB id (vendor:product, such as 08e6:4433)";
    }
    if (words.size() > first + 2) {
        return "unexpected " + Quoted(words[first + 2]);
    }
    return ReadUsbDevice(scenario_, words[first + 1], &action->usbId);
}

// `first` is here the index of the optional last word and not of the verb, and action->reader must
// already be set. For "insert c r slot=1" it is 3 and the 4 words fit; a fifth is refused.
std::string Parser::ParseSlotOption(const std::vector<std::string>& words, size_t first,
                                    ScenarioAction* action) const {
    if (words.size() > first + 1) {
        return "unexpected " + Quoted(words[first + 1]);
    }
    // The callers have checked that at least `first` words exist, so equality means that the
    // option was left out.
    if (words.size() == first) {
        action->slot = 0;
    } else {
        const ScenarioOption option = SplitScenarioOption(words[first]);
        if (option.name != "slot" || !option.value) {
            return "unexpected " + Quoted(words[first]);
        }
        // The limit 0xFF just keeps the narrowing to BYTE lossless; whether the slot exists is
        // decided below.
        const std::optional<uint32_t> slot = ParseScenarioNumber(*option.value, 0xFF);
        if (!slot) {
            return "bad value " + Quoted(*option.value) + " for 'slot'";
        }
        action->slot = static_cast<BYTE>(*slot);
    }
    const ScenarioReader& reader = scenario_.readers[action->reader];
    // The default slot 0 is checked as well, so a reader that does not report slot 0 needs the
    // option.
    if (!ReaderHasSlot(reader.config, action->slot)) {
        return "reader " + Quoted(reader.name) + " has no slot " + std::to_string(action->slot);
    }
    return std::string();
}

std::string Parser::FindReader(const std::string& name, size_t* index) const {
    for (size_t i = 0; i < scenario_.readers.size(); i++) {
        if (scenario_.readers[i].name == name) {
            *index = i;
            return std::string();
        }
    }
    return "unknown reader " + Quoted(name);
}

// Cards are searched apart from readers, so a card and a reader may share a name. As in
// FindReader, `index` is written only when the name is found.
std::string Parser::FindCard(const std::string& name, size_t* index) const {
    for (size_t i = 0; i < scenario_.cards.size(); i++) {
        if (scenario_.cards[i].name == name) {
            *index = i;
            return std::string();
        }
    }
    return "unknown card " + Quoted(name);
}

}  // namespace

std::string ScenarioMessage(const std::string& fileName, int line, const std::string& text) {
    return fileName + ":" + std::to_string(line) + ": " + text;
}

const char kRegistryVariable[] = "CE_REGISTRY";
const char kUsbDeviceVariable[] = "CE_USB_DEVICE";

std::string AddEnvironmentActions(Scenario* scenario, const char* registry, const char* usbDevice) {
    if (usbDevice != nullptr && *usbDevice != '\0') {
        ScenarioAction action{};
        action.kind = ActionKind::usbDevice;
        const std::string fault = ReadUsbDevice(*scenario, usbDevice, &action.usbId);
        if (!fault.empty()) {
            return std::string(kUsbDeviceVariable) + ": " + fault;
        }
        scenario->actions.push_back(action);
    }
    if (registry != nullptr && *registry != '\0') {
        ScenarioAction action{};
        action.kind = ActionKind::importRegistry;
        action.file = registry;
        // The insertion moves the other actions but not the readers and cards, so the indexes that
        // those actions hold still fit.
        scenario->actions.insert(scenario->actions.begin(), action);
    }
    return std::string();
}

ScenarioParse ParseScenario(const std::string& text, const std::string& fileName) {
    Parser parser(fileName);
    ScenarioParse result;
    // The parser is local, so its scenario can be moved out. On a fault the half-read scenario
    // goes away with it, and the result carries just the message.
    result.ok = parser.ParseText(text);
    if (result.ok) {
        result.scenario = std::move(parser.Result());
    } else {
        result.message = parser.Message();
    }
    return result;
}

ScenarioParse ReadScenarioFile(const std::string& path) {
    ScenarioParse result;
    std::error_code error;
    // The error_code form does not throw; for a missing path it answers false, and the open below
    // reports the failure. A folder is caught here because some platforms let it be opened as a
    // stream, and it would then read as an empty scenario.
    if (std::filesystem::is_directory(path, error)) {
        result.message = "cannot read the scenario file " + Quoted(path) + ": it is a folder";
        return result;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        result.message = "cannot open the scenario file " + Quoted(path);
        return result;
    }
    // A scenario is a page of text; anything much larger is not one.
    std::string text(kMaxScenarioBytes + 1, '\0');
    // The buffer is one byte longer than the limit, which makes a size query needless: a file of
    // 1048576 bytes passes, while a longer one fills all 1048577 and is refused without reading
    // the rest.
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer leaves the stream in a failed state, which is the normal case
    // here. gcount tells how many bytes arrived, and the unused zero bytes are cut off.
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxScenarioBytes) {
        result.message = "the scenario file " + Quoted(path) + " is larger than 1 MB";
        return result;
    }
    return ParseScenario(text, path);
}
