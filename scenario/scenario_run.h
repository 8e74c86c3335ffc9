// A scenario running on the emulated device: its simulated readers and cards, the boot that
// installs the drivers and plugs the readers, and the timeline that carries out the triggered
// actions, at their time on the platform clock (on a thread of its own) or when the application's
// SCardGetStatusChange call of their number begins (on the application's thread, before the call
// looks at any reader, through the platform event PLATFORM_EVENT_STATUS_CHANGE_WAIT).
//
// How to use it:
//   ScenarioParse parse = ReadScenarioFile(path);
//   ScenarioRun run(std::move(parse.scenario), path, sink);   // sink: where messages go
//   if (!run.Boot()) ...        // the failing action's message has gone to the sink
//   ...
//   run.Stop();                 // also done by the destructor: unplugs, uninstalls
//
// A `usb` action passes a real USB device through: it is plugged while it is connected, from
// the action on until the stop (a device not connected now is only reported).
//
// A fault that strikes sends one line to the sink: the scenario line, the reader, the fault and the
// CCID command it hit (number, message type, slot, bSeq). With a `capture` line the USB capture
// runs from the boot to the stop; when it cannot be written it says why once and the run goes on.
//
// An action that cannot be carried out (a card inserted into a slot that holds one, a reader
// plugged twice ...) sends its message, naming its line, to the sink: during the boot it fails the
// boot; later the timeline goes on with the next action.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scenario.h"
#include "usb_passthrough.h"

class ScenarioRun {
public:
    using MessageSink = std::function<void(const std::string& message)>;

    ScenarioRun(Scenario scenario, std::string fileName, MessageSink sink);
    ~ScenarioRun();
    ScenarioRun(const ScenarioRun&) = delete;
    ScenarioRun& operator=(const ScenarioRun&) = delete;

    bool Boot();
    // Ends the timeline, unplugs every plugged reader, uninstalls the drivers the run installed,
    // closes the USB capture and reports the counted triggers never reached.
    void Stop();
    // Sends one message for each `at wait` or `at message` trigger whose count was not reached
    // (once per run; Stop does it too).
    void ReportUnreachedTriggers();

    // For tests: the simulated devices by their scenario names (NULL when there is none).
    SimCcidReader* Reader(const std::string& name) const;
    SimIsoCard* Card(const std::string& name) const;
    // The SCardGetStatusChange calls seen so far.
    unsigned StatusChangeWaits() const;

    // A stream device that a reader's driver activated for one of its slots, with the PC/SC name
    // the driver introduced for it.
    struct SlotDevice {
        std::u16string readerName;
        std::u16string deviceName;  // "SCR1:"
    };
    // The slot devices of a plugged reader, in the order its drivers introduced them; empty while
    // the reader is unplugged or unknown. For hosts that reach the driver through its devices.
    std::vector<SlotDevice> SlotDevices(const std::string& reader) const;
    // The slot devices of the run's passed-through USB devices (those of no simulated reader), in
    // the order their drivers introduced them; empty while none is plugged.
    std::vector<SlotDevice> PassThroughSlotDevices() const;

private:
    static void OnPlatformEvent(DWORD event, LPVOID context);
    static DWORD TimelineThread(LPVOID context);
    void OnStatusChangeWait();
    void RunTimeline();
    void CreateDevices();
    void StartCapture();
    void OnFaultStrike(const SimFaultStrike& strike);
    // Carries the action out, or reports why it cannot be; the caller holds actionLock_.
    bool Perform(const ScenarioAction& action);
    std::string ImportRegistry(const ScenarioAction& action);
    std::string InstallDriver(const ScenarioAction& action);
    std::string Plug(const ScenarioAction& action);
    std::string Unplug(const ScenarioAction& action);
    std::string Insert(const ScenarioAction& action);
    std::string Remove(const ScenarioAction& action);
    std::string Fault(const ScenarioAction& action);
    std::string FollowUsbDevice(const ScenarioAction& action);

    Scenario scenario_;
    const std::string fileName_;
    const MessageSink sink_;

    mutable std::mutex actionLock_;  // one action at a time, from the timeline or a wait
    std::vector<std::unique_ptr<SimCcidReader>> readers_;
    std::vector<std::shared_ptr<SimIsoCard>> cards_;
    std::vector<bool> plugged_;
    std::vector<std::vector<SlotDevice>> slotDevices_;  // by reader, from its latest plug
    std::map<std::pair<size_t, BYTE>, size_t> slotCards_;  // (reader, slot) -> card
    std::vector<std::unique_ptr<usb_passthrough::DeviceWatch>> usbDevices_;
    std::vector<std::string> installed_;
    unsigned waits_ = 0;
    DWORD bootTick_ = 0;
    bool subscribed_ = false;
    bool booted_ = false;
    bool capturing_ = false;
    bool unreachedReported_ = false;
    HANDLE stopEvent_ = nullptr;
    HANDLE timeline_ = nullptr;
};
