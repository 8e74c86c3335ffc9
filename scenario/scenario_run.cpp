// The boot and the timeline of a scenario.
#include "scenario_run.h"

#include <algorithm>

#include "apdu_protocol.h"
#include "platform_events.h"
#include "platform_test.h"
#include "registry_file.h"
#include "scenario_words.h"
#include "tpdu_slot_protocol.h"
#include "usb_bus.h"

namespace {

// Builds the simulated readers and cards of a parsed scenario and carries out its actions. The
// constructor creates the devices and arms the faults tied to a message count. Boot performs the
// boot actions in scenario order; after it, a timeline thread performs the timed actions and a
// platform event callback those tied to a wait count. All of these go through Perform with
// actionLock_ held. An action's reader number indexes scenario_.readers, readers_, plugged_ and
// slotDevices_ alike, so these must stay in step; card numbers do the same for scenario_.cards and
// cards_. Stop ends thread and callback before it takes the devices down.
constexpr char16_t kLibraryEnding[] = u".dll";

// Widens char by char without decoding, so only ASCII names come out right: "ccid" becomes
// u"ccid.dll".
std::u16string LibraryName(const std::string& base) {
    return std::u16string(base.begin(), base.end()) + kLibraryEnding;
}

// The CCID commands by their message type, as a decoder names them.
std::string CommandName(BYTE messageType) {
    switch (messageType) {
        case 0x62:
            return "PC_to_RDR_IccPowerOn";
        case 0x63:
            return "PC_to_RDR_IccPowerOff";
        case 0x65:
            return "PC_to_RDR_GetSlotStatus";
        case 0x6F:
            return "PC_to_RDR_XfrBlock";
        case 0x61:
            return "PC_to_RDR_SetParameters";
        case 0x6B:
            return "PC_to_RDR_Escape";
        default:
            // The BYTE is promoted to int, so an unlisted type prints in decimal: 0x6C gives
            // "message type 108".
            return "message type " + std::to_string(messageType);
    }
}

std::string SlotText(BYTE slot, const std::string& reader) {
    return "slot " + std::to_string(slot) + " of reader " + Quoted(reader);
}

}  // namespace

ScenarioRun::ScenarioRun(Scenario scenario, std::string fileName, MessageSink sink)
    : scenario_(std::move(scenario)), fileName_(std::move(fileName)), sink_(std::move(sink)) {
    CreateDevices();
}

ScenarioRun::~ScenarioRun() {
    Stop();
}

// Runs once, from the constructor. The readers must exist before the last loop, which arms faults
// in them by index.
void ScenarioRun::CreateDevices() {
    for (const ScenarioReader& declared : scenario_.readers) {
        auto reader = std::make_unique<SimCcidReader>(declared.config);
        if (declared.echoEscape) {
            reader->SetEscapeHandler([](const std::vector<BYTE>& command) { return command; });
        }
        // Each slot gets a protocol object of its own, so slots of one interface share no protocol
        // state.
        for (const SimInterface& interface : declared.config.interfaces) {
            for (BYTE slot : interface.slots) {
                reader->SetSlotProtocol(slot, SlotProtocolFor(interface.ccid));
            }
        }
        readers_.push_back(std::move(reader));
        plugged_.push_back(false);
        slotDevices_.emplace_back();
    }
    for (const ScenarioCard& declared : scenario_.cards) {
        // Shared ownership: Insert hands the card to a reader while cards_ keeps its reference, so
        // a removed card lives on and can be inserted again.
        auto card = std::make_shared<SimIsoCard>(declared.config);
        for (const ScenarioFile& file : declared.files) {
            card->PutFile(file.fileId, file.contents);
        }
        card->QueueT1Faults(declared.t1Faults);
        cards_.push_back(std::move(card));
    }
    for (const std::unique_ptr<SimCcidReader>& reader : readers_) {
        // The observer keeps a raw `this`. That holds because the run cannot be copied and owns
        // the readers, and because sink_ is declared before readers_ and so outlives them.
        reader->SetFaultObserver([this](const SimFaultStrike& strike) { OnFaultStrike(strike); });
    }
    // Faults placed on a message wait in their reader for the command they count to.
    for (const ScenarioAction& action : scenario_.actions) {
        // Actions with a message trigger are handled here alone; neither Boot, the timeline nor
        // the wait callback passes them to Perform.
        if (action.trigger.kind != TriggerKind::message) {
            continue;
        }
        SimMessageFault armed;
        armed.message = action.trigger.value;
        armed.slot = action.trigger.slot;
        // Whatever is not an answerFault is armed as a transfer fault, so a message trigger only
        // makes sense on the two fault kinds.
        if (action.kind == ActionKind::answerFault) {
            armed.answer = action.answerFault;
        } else {
            armed.pipe = action.pipe;
            armed.interfaceIndex = action.interfaceIndex;
            armed.transfer = action.transferFault;
        }
        armed.label = action.faultLabel;
        readers_[action.reader]->FaultAtMessage(std::move(armed));
    }
}

// One line: which reader and fault (the label names the scenario line), and the command it hit.
void ScenarioRun::OnFaultStrike(const SimFaultStrike& strike) {
    sink_(strike.label + " strikes at message " + std::to_string(strike.message) + " (" +
          CommandName(strike.messageType) + ", slot " + std::to_string(strike.slot) + ", bSeq " +
          std::to_string(strike.sequence) + ")");
}

// Returns nothing because a capture that cannot start is reported but does not fail the boot.
void ScenarioRun::StartCapture() {
    if (!scenario_.capture) {
        return;
    }
    const int line = scenario_.capture->line;
    // The line is captured by value, so the callback stays usable after this method has returned.
    // It serves both the capture and the failed start below.
    auto say = [this, line](const std::string& reason) {
        const std::string text = "the USB capture stopped (" + reason + "); the run goes on without it";
        sink_(line > 0 ? ScenarioMessage(fileName_, line, text) : fileName_ + ": " + text);
    };
    std::string reason;
    capturing_ = usb_bus::StartCapture(scenario_.capture->path, say, &reason);
    if (!capturing_) {
        say(reason);
    }
}

void ScenarioRun::ReportUnreachedTriggers() {
    // Stop must call this before taking actionLock_ itself, since std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(actionLock_);
    // A run whose boot failed reports nothing, as its triggers never had a chance. The first
    // report after a boot is also the last, so calling this early silences the one in Stop.
    if (!booted_ || unreachedReported_) {
        return;
    }
    unreachedReported_ = true;
    for (const ScenarioAction& action : scenario_.actions) {
        const DWORD wanted = action.trigger.value;
        std::string text;
        // With 'at wait 5' and three waits seen, 3 < 5 gives a message; with five or more the
        // action has had its turn.
        if (action.trigger.kind == TriggerKind::wait && waits_ < wanted) {
            text = "'at wait " + std::to_string(wanted) + "' was never reached: the application made " +
                   std::to_string(waits_) + " status-change waits";
        } else if (action.trigger.kind == TriggerKind::message) {
            const uint64_t received = readers_[action.reader]->MessagesReceived(action.trigger.slot);
            if (received < wanted) {
                const std::string slot = action.trigger.slot ? " for slot " + std::to_string(*action.trigger.slot) : "";
                text = "'at message " + std::to_string(wanted) + "' was never reached: reader " +
                       Quoted(scenario_.readers[action.reader].name) + " received " + std::to_string(received) +
                       " CCID commands" + slot;
            }
        }
        if (!text.empty()) {
            sink_(ScenarioMessage(fileName_, action.line, text));
        }
    }
}

// On failure the actions already done stay in effect until Stop or the destructor undoes what the
// run has recorded.
bool ScenarioRun::Boot() {
    if (scenario_.clockCompression) {
        platform_test::SetClockCompression(*scenario_.clockCompression);
    }
    // Comes before the boot actions so that the transfers of the first plugs are captured too.
    StartCapture();
    bool timed = false;
    {
        std::lock_guard<std::mutex> guard(actionLock_);
        for (const ScenarioAction& action : scenario_.actions) {
            timed = timed || action.trigger.kind == TriggerKind::time;
            // The first boot action that fails ends the boot. booted_ then stays false, and
            // neither the callback nor the timeline is started.
            if (action.trigger.kind == TriggerKind::boot && !Perform(action)) {
                return false;
            }
        }
        // Timed triggers count from the end of the boot actions, so a slow driver installation
        // uses up none of their time.
        bootTick_ = GetTickCount();
        booted_ = true;
    }
    // Subscribed only after the boot actions, so waits made during them are not counted.
    // actionLock_ is free again by now, which the callback needs.
    subscribed_ = SubscribePlatformEvents(&ScenarioRun::OnPlatformEvent, this) != FALSE;
    if (!timed) {
        return true;
    }
    // Manual reset: once Stop sets the event it stays set, so whichever wait the timeline reaches
    // next ends at once.
    stopEvent_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    timeline_ = stopEvent_ == nullptr ? nullptr : CreateThread(nullptr, 0, &ScenarioRun::TimelineThread, this, 0, nullptr);
    if (timeline_ == nullptr) {
        sink_(fileName_ + ": the timeline cannot be started");
        return false;
    }
    return true;
}

// Can be called again, as the destructor does: each step clears the handle, flag or list it worked
// from, so a second pass finds nothing to do.
void ScenarioRun::Stop() {
    // Joined without actionLock_ held: the timeline may be waiting for that lock to perform an
    // action, and holding it here would deadlock.
    if (timeline_ != nullptr) {
        SetEvent(stopEvent_);
        WaitForSingleObject(timeline_, INFINITE);
        CloseHandle(timeline_);
        timeline_ = nullptr;
    }
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    // Ended before the devices go, so later waits of the application do not start actions on them.
    if (subscribed_) {
        UnsubscribePlatformEvents(&ScenarioRun::OnPlatformEvent, this);
        subscribed_ = false;
    }
    ReportUnreachedTriggers();
    std::lock_guard<std::mutex> guard(actionLock_);
    // The devices go before the drivers, and both lists are taken down in reverse order of their
    // setup.
    for (auto device = usbDevices_.rbegin(); device != usbDevices_.rend(); ++device) {
        (*device)->Stop();
    }
    usbDevices_.clear();
    for (size_t i = 0; i < readers_.size(); i++) {
        if (plugged_[i]) {
            readers_[i]->Unplug();
            plugged_[i] = false;
            slotDevices_[i].clear();
        }
    }
    for (auto driver = installed_.rbegin(); driver != installed_.rend(); ++driver) {
        usb_bus::UnInstallClientDriver(LibraryName(*driver).c_str());
    }
    installed_.clear();
    if (capturing_) {
        usb_bus::StopCapture();  // after the unplugs, so the capture shows the transfers they cut
        capturing_ = false;
    }
}

// Needs no lock, because scenario_ and readers_ do not change after construction. The run keeps
// ownership, so the pointer is good only as long as the run.
SimCcidReader* ScenarioRun::Reader(const std::string& name) const {
    for (size_t i = 0; i < scenario_.readers.size(); i++) {
        if (scenario_.readers[i].name == name) {
            return readers_[i].get();
        }
    }
    return nullptr;
}

SimIsoCard* ScenarioRun::Card(const std::string& name) const {
    for (size_t i = 0; i < scenario_.cards.size(); i++) {
        if (scenario_.cards[i].name == name) {
            return cards_[i].get();
        }
    }
    return nullptr;
}

unsigned ScenarioRun::StatusChangeWaits() const {
    // waits_ grows on the application's thread, so a reader on another thread needs the lock.
    std::lock_guard<std::mutex> guard(actionLock_);
    return waits_;
}

void ScenarioRun::OnPlatformEvent(DWORD event, LPVOID context) {
    if (event == PLATFORM_EVENT_STATUS_CHANGE_WAIT) {
        // The context is the `this` that Boot subscribed with; Stop must pass the same pair to
        // unsubscribe.
        static_cast<ScenarioRun*>(context)->OnStatusChangeWait();
    }
}

// The actions of this wait are done before the call goes on, so the application meets their
// effect in the wait it makes now.
void ScenarioRun::OnStatusChangeWait() {
    // If the timeline is in the middle of an action, the application's call is held here until
    // that action is done.
    std::lock_guard<std::mutex> guard(actionLock_);
    waits_++;
    for (const ScenarioAction& action : scenario_.actions) {
        // Equality makes an action run once: 'at wait 3' fires as waits_ goes from 2 to 3 and at
        // no later wait. Actions with the same number run in scenario order, and one that fails
        // does not hold up the next.
        if (action.trigger.kind == TriggerKind::wait && action.trigger.value == waits_) {
            Perform(action);
        }
    }
}

DWORD ScenarioRun::TimelineThread(LPVOID context) {
    static_cast<ScenarioRun*>(context)->RunTimeline();
    return 0;
}

void ScenarioRun::RunTimeline() {
    // The pointers refer into scenario_.actions, which must not change while the thread runs.
    std::vector<const ScenarioAction*> timed;
    for (const ScenarioAction& action : scenario_.actions) {
        if (action.trigger.kind == TriggerKind::time) {
            timed.push_back(&action);
        }
    }
    // A stable sort keeps actions of the same time in their scenario order.
    std::stable_sort(timed.begin(), timed.end(), [](const ScenarioAction* a, const ScenarioAction* b) {
        return a->trigger.value < b->trigger.value;
    });
    for (const ScenarioAction* action : timed) {
        // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFF00 to 0x00000100 is
        // 512 ticks.
        const DWORD elapsed = GetTickCount() - bootTick_;
        // Measured from the boot, not from the previous action, so the time actions take does not
        // add up. For a trigger at 2000, 1500 elapsed leaves 500 to wait; 2300 elapsed leaves 0,
        // where a plain subtraction would wrap to a huge wait.
        const DWORD remaining = action->trigger.value > elapsed ? action->trigger.value - elapsed : 0;
        // Also asked with a wait of 0, so a stop skips actions that are overdue. A failed wait
        // ends the timeline as well.
        if (WaitForSingleObject(stopEvent_, remaining) != WAIT_TIMEOUT) {
            return;
        }
        // Locked only after the wait, so actions tied to a wait count can run while the timeline
        // sleeps.
        std::lock_guard<std::mutex> guard(actionLock_);
        Perform(*action);
    }
}

// The handlers return an empty string for success and the message otherwise, so a handler's text
// alone decides the result.
bool ScenarioRun::Perform(const ScenarioAction& action) {
    std::string fault;
    switch (action.kind) {
    case ActionKind::importRegistry:
        fault = ImportRegistry(action);
        break;
    case ActionKind::installDriver:
        fault = InstallDriver(action);
        break;
    case ActionKind::plug:
        fault = Plug(action);
        break;
    case ActionKind::unplug:
        fault = Unplug(action);
        break;
    case ActionKind::insert:
        fault = Insert(action);
        break;
    case ActionKind::remove:
        fault = Remove(action);
        break;
    case ActionKind::transferFault:
    case ActionKind::answerFault:
        fault = Fault(action);
        break;
    case ActionKind::usbDevice:
        fault = FollowUsbDevice(action);
        break;
    }
    if (!fault.empty()) {
        // The sink runs with actionLock_ held, so it must not call back into methods that take the
        // lock, such as StatusChangeWaits or SlotDevices. An action without a line number is
        // reported without a location.
        sink_(action.line > 0 ? ScenarioMessage(fileName_, action.line, fault) : fault);
    }
    return fault.empty();
}

// The keys stay when the run stops, as an OS image's registry stays on the device.
std::string ScenarioRun::ImportRegistry(const ScenarioAction& action) {
    std::string message;
    if (!registry_file::ImportRegistryFile(action.file, &message)) {
        return "registry file not imported: " + message;
    }
    return std::string();
}

std::string ScenarioRun::InstallDriver(const ScenarioAction& action) {
    // Keeps each name in installed_ once, so Stop uninstalls each driver once.
    if (std::find(installed_.begin(), installed_.end(), action.driver) != installed_.end()) {
        return "driver " + Quoted(action.driver) + " is already installed";
    }
    if (!usb_bus::InstallClientDriver(LibraryName(action.driver).c_str())) {
        return "driver " + Quoted(action.driver) + " cannot be installed";
    }
    installed_.push_back(action.driver);
    // Lets attach work set off by the new driver finish before the next action starts.
    usb_bus::WaitForAttachWork();
    return std::string();
}

// Returns once the drivers have attached the reader, so its slots are there for what follows.
std::string ScenarioRun::Plug(const ScenarioAction& action) {
    const std::string& name = scenario_.readers[action.reader].name;
    if (plugged_[action.reader]) {
        return "reader " + Quoted(name) + " is already plugged";
    }
    // Taken before the plug, to tell this reader's names from those already there: with SCR1:
    // before and SCR1: and SCR2: after, SCR2: is recorded.
    const std::vector<platform_test::IntroducedReader> before = platform_test::IntroducedReaders();
    if (readers_[action.reader]->Plug() == nullptr) {
        return "reader " + Quoted(name) + " cannot be plugged";
    }
    plugged_[action.reader] = true;
    usb_bus::WaitForAttachWork();
    // The plug waits until the drivers have attached: the names introduced since are this reader's.
    std::vector<SlotDevice>& devices = slotDevices_[action.reader];
    devices.clear();
    for (const platform_test::IntroducedReader& introduced : platform_test::IntroducedReaders()) {
        const bool known = std::any_of(before.begin(), before.end(), [&](const platform_test::IntroducedReader& old) {
            return old.deviceName == introduced.deviceName;
        });
        if (!known) {
            devices.push_back({introduced.readerName, introduced.deviceName});
        }
    }
    return std::string();
}

// slotCards_ is left as it is: cards stay in their slots while the reader is unplugged, and
// inserting one elsewhere is still refused until it is removed.
std::string ScenarioRun::Unplug(const ScenarioAction& action) {
    if (!plugged_[action.reader]) {
        return "reader " + Quoted(scenario_.readers[action.reader].name) + " is not plugged";
    }
    readers_[action.reader]->Unplug();
    plugged_[action.reader] = false;
    slotDevices_[action.reader].clear();
    return std::string();
}

std::string ScenarioRun::Insert(const ScenarioAction& action) {
    // The map leads from slot to card, so finding a card's place takes a scan. This check keeps a
    // card in one slot at a time, the next keeps a slot to one card. Whether the reader is plugged
    // does not matter here.
    for (const auto& place : slotCards_) {
        if (place.second == action.card) {
            return "card " + Quoted(scenario_.cards[action.card].name) + " is already in " +
                   SlotText(place.first.second, scenario_.readers[place.first.first].name);
        }
    }
    const auto slot = std::make_pair(action.reader, action.slot);
    if (slotCards_.count(slot) != 0) {
        return SlotText(action.slot, scenario_.readers[action.reader].name) + " already holds a card";
    }
    slotCards_[slot] = action.card;
    readers_[action.reader]->InsertCard(action.slot, cards_[action.card]);
    return std::string();
}

std::string ScenarioRun::Remove(const ScenarioAction& action) {
    const auto slot = std::make_pair(action.reader, action.slot);
    // erase both tests and clears the slot: it returns 0 when there was no entry, and then the
    // reader is not touched.
    if (slotCards_.erase(slot) == 0) {
        return SlotText(action.slot, scenario_.readers[action.reader].name) + " holds no card";
    }
    readers_[action.reader]->RemoveCard(action.slot);
    return std::string();
}

// A plugged reader only: plugging starts a reader afresh, with no fault queued.
std::string ScenarioRun::Fault(const ScenarioAction& action) {
    if (!plugged_[action.reader]) {
        return "reader " + Quoted(scenario_.readers[action.reader].name) + " is not plugged";
    }
    SimCcidReader& reader = *readers_[action.reader];
    // These faults are queued for the next transfer or answer, unlike the ones CreateDevices arms
    // for a message number.
    if (action.kind == ActionKind::transferFault) {
        reader.FaultNextTransfer(action.pipe, action.transferFault, action.interfaceIndex, action.faultLabel);
    } else {
        reader.FaultNextAnswer(action.answerFault, action.faultLabel);
    }
    return std::string();
}

std::vector<ScenarioRun::SlotDevice> ScenarioRun::SlotDevices(const std::string& reader) const {
    std::lock_guard<std::mutex> guard(actionLock_);
    for (size_t i = 0; i < scenario_.readers.size(); ++i) {
        if (scenario_.readers[i].name == reader) {
            // Returned as a copy made under the lock, because Plug and Unplug rewrite the list.
            return slotDevices_[i];
        }
    }
    return {};
}

std::vector<ScenarioRun::SlotDevice> ScenarioRun::PassThroughSlotDevices() const {
    std::lock_guard<std::mutex> guard(actionLock_);
    std::vector<SlotDevice> devices;
    // Names are found by exclusion below, so without a followed USB device the answer must be
    // empty rather than whatever else is introduced.
    if (usbDevices_.empty()) {
        return devices;
    }
    for (const platform_test::IntroducedReader& introduced : platform_test::IntroducedReaders()) {
        const bool simulated = std::any_of(slotDevices_.begin(), slotDevices_.end(), [&](const std::vector<SlotDevice>& slots) {
            return std::any_of(slots.begin(), slots.end(),
                               [&](const SlotDevice& slot) { return slot.deviceName == introduced.deviceName; });
        });
        if (!simulated) {
            devices.push_back({introduced.readerName, introduced.deviceName});
        }
    }
    return devices;
}

// A device that is not connected yet is no fault: the run says so and plugs it when it comes.
std::string ScenarioRun::FollowUsbDevice(const ScenarioAction& action) {
    auto device = std::make_unique<usb_passthrough::DeviceWatch>(action.usbId, sink_);
    std::string message;
    const usb_passthrough::WatchStart start = device->Start(&message);
    // The failed watch is destroyed on return; an absent one is kept below so that it can plug the
    // device later.
    if (start == usb_passthrough::WatchStart::failed) {
        return message;
    }
    if (start == usb_passthrough::WatchStart::absent) {
        // Sent from here because returning the message would make Perform count it as a failure
        // and end the boot.
        sink_(action.line > 0 ? ScenarioMessage(fileName_, action.line, message) : message);
    }
    usbDevices_.push_back(std::move(device));
    return std::string();
}
