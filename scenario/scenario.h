// A scenario as read from its text (docs/scenarios.md): the simulated readers and cards it
// declares, the platform clock's compression, and the actions that install drivers, plug and
// unplug readers and move cards, each at boot or when its trigger comes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ccid_reader.h"
#include "iso_card.h"
#include "usb_passthrough.h"

struct ScenarioReader {
    std::string name;
    std::string model;
    SimReaderConfig config;
    int line;
    bool echoEscape = false;  // PC_to_RDR_Escape answered with its own bytes
};

// The reader option that makes a reader answer every escape command with the command's bytes.
constexpr char kEchoEscapeOption[] = "escape=echo";

struct ScenarioFile {
    WORD fileId;
    std::vector<BYTE> contents;
};

struct ScenarioCard {
    std::string name;
    SimIsoCardConfig config;
    std::vector<ScenarioFile> files;
    std::vector<SimT1Fault> t1Faults;
    int line;
};

enum class TriggerKind {
    boot,  // while the scenario boots, in the order of the file
    time,  // `value` ms of the platform clock after the boot
    wait,  // when the application's `value`-th SCardGetStatusChange call begins (from 1)
    message,  // when the fault's reader receives its `value`-th CCID command (of `slot`, if set)
};

struct ScenarioTrigger {
    TriggerKind kind = TriggerKind::boot;
    DWORD value = 0;
    std::optional<BYTE> slot;  // message: count only the commands for this slot
};

enum class ActionKind {
    importRegistry,
    installDriver,
    plug,
    unplug,
    insert,
    remove,
    transferFault,
    answerFault,
    usbDevice,  // a real USB device, passed through and followed from then on
};

struct ScenarioAction {
    ActionKind kind;
    ScenarioTrigger trigger;
    int line;  // 0 when it came from the environment
    std::string driver;  // installDriver: the library's base name
    std::string file;    // importRegistry: the registry file, as written
    size_t reader = 0;   // index into Scenario::readers
    size_t card = 0;     // insert: index into Scenario::cards
    BYTE slot = 0;       // insert, remove
    SimPipe pipe = SimPipe::bulkIn;  // transferFault
    BYTE interfaceIndex = 0;         // transferFault
    SimTransferFault transferFault;
    SimAnswerFault answerFault;
    std::string faultLabel;  // transferFault, answerFault: how the run names it when it strikes
    usb_passthrough::UsbId usbId;  // usbDevice
};

// `capture <file>`: the USB capture of the whole run (pcap, Linux usbmon).
struct ScenarioCapture {
    std::string path;
    int line;  // 0 when it came from the environment
};

struct Scenario {
    std::optional<DWORD> clockCompression;
    std::optional<ScenarioCapture> capture;
    std::vector<ScenarioReader> readers;
    std::vector<ScenarioCard> cards;
    std::vector<ScenarioAction> actions;  // in the order of the file
};

// What reading a scenario gave: the scenario, or a message naming the file and line at fault
// ("demo.txt:12: unknown card option 'foo'").
struct ScenarioParse {
    bool ok = false;
    Scenario scenario;
    std::string message;
};

// `fileName` is used in messages only.
ScenarioParse ParseScenario(const std::string& text, const std::string& fileName);
ScenarioParse ReadScenarioFile(const std::string& path);

// "<file>:<line>: <text>"
std::string ScenarioMessage(const std::string& fileName, int line, const std::string& text);

// The environment's additions to a scenario: `registry` (CE_REGISTRY, a registry file imported
// first, before anything is plugged) and `usbDevice` (CE_USB_DEVICE, a real device's
// "vendor:product", passed through last). Either may be NULL or empty. An empty text, or the
// fault naming the variable ("CE_USB_DEVICE: bad USB id ...").
std::string AddEnvironmentActions(Scenario* scenario, const char* registry, const char* usbDevice);
// The names of those variables.
extern const char kRegistryVariable[];
extern const char kUsbDeviceVariable[];
