// Scenario boots shared by the channels that name them.
#include "reader_source.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "reader_models.h"
#include "scenario_run.h"

namespace ifd {
namespace {

// Turns a device name into a running boot and the slot devices behind it. AttachReaderSource picks
// the USB or the scenario path by the name's prefix; both form a key, find or start its boot
// through FindOrBoot, count one more user and ask the run for its slot devices. The key kept in
// ReaderSource leads DetachReaderSource back to the same boot. One lock covers the lookup, the
// boot and the count, so two channels attaching at once cannot boot the same key twice.
constexpr char kScenarioScheme[] = "scenario:";
constexpr char kUsbScheme[] = "usb:";
constexpr size_t kUsbIdLength = 9;  // "08e6:4433"

struct Boot {
    std::unique_ptr<ScenarioRun> run;
    std::vector<std::string> readerNames;  // in the order of the file
    // FindOrBoot stores a new boot with 0 here; its caller raises the count before letting go of
    // bootLock.
    unsigned users = 0;
};

// Stays held while a scenario boots, so a second channel with the same key waits and then finds
// the finished entry.
std::mutex bootLock;
std::map<std::string, Boot>& Boots() {
    static auto* boots = new std::map<std::string, Boot>();  // lives as long as the process
    return *boots;
}

void PrintMessage(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// The scenario that passes a real USB device through: the registry file's drivers for it, or,
// with no file, every model's driver, each registering its own model's identifiers as it installs.
ScenarioParse UsbScenario(const UsbDeviceName& name) {
    // Stays empty when a registry file is named; that file goes to AddEnvironmentActions below
    // instead.
    std::string text;
    if (name.registryFile.empty()) {
        for (const ReaderModel& model : ReaderModels()) {
            text += std::string("driver ") + model.name + "\n";
        }
    }
    ScenarioParse parse = ParseScenario(text, kUsbScheme + name.id);
    if (parse.ok) {
        // An empty message means success, so ok is derived from it and FindOrBoot has one flag to
        // test for both steps.
        parse.message = AddEnvironmentActions(&parse.scenario, name.registryFile.c_str(), name.id.c_str());
        parse.ok = parse.message.empty();
    }
    return parse;
}

// The boot under `key`, started now from `read()` if it does not run yet; NULL after a message.
template <typename ReadScenario>
Boot* FindOrBoot(const std::string& key, ReadScenario read, std::string* message) {
    auto found = Boots().find(key);
    if (found != Boots().end()) {
        return &found->second;
    }
    ScenarioParse parse = read();
    if (!parse.ok) {
        *message = parse.message;
        return nullptr;
    }
    Boot boot;
    // The names are copied out before the scenario is moved into the run.
    for (const ScenarioReader& reader : parse.scenario.readers) {
        boot.readerNames.push_back(reader.name);
    }
    boot.run = std::make_unique<ScenarioRun>(std::move(parse.scenario), key, PrintMessage);
    // The boot enters the map only after this succeeds. A failed one is destroyed on return, so
    // the next attach with this key starts afresh.
    if (!boot.run->Boot()) {
        *message = key + ": the scenario does not boot";
        return nullptr;
    }
    // std::map does not move its elements, so the pointer stays good until ReleaseBoot erases the
    // entry.
    return &Boots().emplace(key, std::move(boot)).first->second;
}

// The caller holds bootLock. With two channels the count goes 2, 1, 0, and only the last step
// stops the run and erases it; an unknown key changes nothing.
void ReleaseBoot(const std::string& file) {
    auto found = Boots().find(file);
    if (found != Boots().end() && --found->second.users == 0) {
        found->second.run->Stop();
        Boots().erase(found);
    }
}

void Keep(const std::string& key, const std::vector<ScenarioRun::SlotDevice>& devices, ReaderSource* source) {
    source->file = key;
    source->slots.clear();
    for (const ScenarioRun::SlotDevice& device : devices) {
        source->slots.push_back(device.deviceName);
    }
}

bool AttachUsbDevice(const std::string& deviceName, ReaderSource* source, std::string* message) {
    UsbDeviceName name;
    if (!ParseUsbDeviceName(deviceName, &name, message)) {
        return false;
    }
    // The registry file is part of the key: usb:08e6:4433 and usb:08e6:4433:a.reg are two separate
    // boots.
    const std::string key = kUsbScheme + name.id + (name.registryFile.empty() ? "" : ":" + name.registryFile);
    std::lock_guard<std::mutex> guard(bootLock);
    Boot* boot = FindOrBoot(key, [&name] { return UsbScenario(name); }, message);
    if (boot == nullptr) {
        return false;
    }
    // Counted before the devices are checked, so ReleaseBoot can undo it: a boot started just now
    // falls from 1 to 0 and stops, a shared one runs on.
    ++boot->users;
    const std::vector<ScenarioRun::SlotDevice> devices = boot->run->PassThroughSlotDevices();
    if (devices.empty()) {
        // Not connected, or no driver took it: the boot has said which.
        *message = "USB device " + name.id + ": not connected, or no driver took it";
        ReleaseBoot(key);
        return false;
    }
    Keep(key, devices, source);
    return true;
}

}  // namespace

bool ParseUsbDeviceName(const std::string& deviceName, UsbDeviceName* name, std::string* message) {
    const std::string rest = StartsWith(deviceName, kUsbScheme) ? deviceName.substr(sizeof kUsbScheme - 1) : "";
    const bool hotPlug = rest.size() > 4 && rest[4] == '/';
    const bool complete = rest.size() == kUsbIdLength || (rest.size() > kUsbIdLength && rest[kUsbIdLength] == ':');
    // The order matters: a complete name has at least nine characters, which makes reading rest[4]
    // valid.
    if (!complete || (!hotPlug && rest[4] != ':')) {
        *message = "'" + deviceName + "': not a USB device name (usb:VID:PID[:REGISTRY-FILE], hexadecimal ids)";
        return false;
    }
    name->id = rest.substr(0, kUsbIdLength);
    // Gives a hot-plug id the plain form, 08e6/4433 becoming 08e6:4433, so both spellings lead to
    // the same boot key.
    name->id[4] = ':';
    // pcscd's hot-plug names go on with how it found the device, which the pass-through finds anew.
    name->registryFile = hotPlug || rest.size() == kUsbIdLength ? std::string() : rest.substr(kUsbIdLength + 1);
    if (!hotPlug && rest.size() > kUsbIdLength && name->registryFile.empty()) {
        *message = "'" + deviceName + "': no registry file after the last ':'";
        return false;
    }
    return true;
}

bool AttachReaderSource(const std::string& deviceName, ReaderSource* source, std::string* message) {
    if (StartsWith(deviceName, kUsbScheme)) {
        return AttachUsbDevice(deviceName, source, message);
    }
    if (!StartsWith(deviceName, kScenarioScheme)) {
        *message = "'" + deviceName + "': not a reader this handler serves (scenario:FILE[:READER], usb:VID:PID[:REGISTRY-FILE])";
        return false;
    }
    std::string file = deviceName.substr(sizeof kScenarioScheme - 1);
    std::string reader;
    // The last colon splits file from reader, so a path that itself contains a colon needs a
    // closing ":" or ":READER" after it.
    const size_t separator = file.rfind(':');
    if (separator != std::string::npos) {
        reader = file.substr(separator + 1);
        file.erase(separator);
    }
    if (file.empty()) {
        *message = "'" + deviceName + "': no scenario file named";
        return false;
    }
    std::lock_guard<std::mutex> guard(bootLock);
    Boot* boot = FindOrBoot(file, [&file] { return ReadScenarioFile(file); }, message);
    if (boot == nullptr) {
        return false;
    }
    ++boot->users;
    if (reader.empty() && !boot->readerNames.empty()) {
        reader = boot->readerNames.front();
    }
    std::vector<ScenarioRun::SlotDevice> devices = boot->run->SlotDevices(reader);
    if (devices.empty()) {
        *message = file + ": reader '" + reader + "' is not declared or not plugged";
        ReleaseBoot(file);
        return false;
    }
    Keep(file, devices, source);
    return true;
}

// Call it once for each successful attach: the count does not know which channel it belongs to, so
// an extra call would take away another channel's share.
void DetachReaderSource(const ReaderSource& source) {
    std::lock_guard<std::mutex> guard(bootLock);
    ReleaseBoot(source.file);
}

}  // namespace ifd
