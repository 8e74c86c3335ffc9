// Scenario boots shared by the channels that name them.
#include "reader_source.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "scenario_run.h"

namespace ifd {
namespace {

constexpr char kScenarioScheme[] = "scenario:";

struct Boot {
    std::unique_ptr<ScenarioRun> run;
    std::vector<std::string> readerNames;  // in the order of the file
    unsigned users = 0;
};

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

// The boot of `file`, started now if it does not run yet; NULL after a message.
Boot* FindOrBoot(const std::string& file, std::string* message) {
    auto found = Boots().find(file);
    if (found != Boots().end()) {
        return &found->second;
    }
    ScenarioParse parse = ReadScenarioFile(file);
    if (!parse.ok) {
        *message = parse.message;
        return nullptr;
    }
    Boot boot;
    for (const ScenarioReader& reader : parse.scenario.readers) {
        boot.readerNames.push_back(reader.name);
    }
    boot.run = std::make_unique<ScenarioRun>(std::move(parse.scenario), file, PrintMessage);
    if (!boot.run->Boot()) {
        *message = file + ": the scenario does not boot";
        return nullptr;
    }
    return &Boots().emplace(file, std::move(boot)).first->second;
}

void ReleaseBoot(const std::string& file) {
    auto found = Boots().find(file);
    if (found != Boots().end() && --found->second.users == 0) {
        found->second.run->Stop();
        Boots().erase(found);
    }
}

}  // namespace

bool AttachReaderSource(const std::string& deviceName, ReaderSource* source, std::string* message) {
    if (!StartsWith(deviceName, kScenarioScheme)) {
        *message = "'" + deviceName + "': not a reader this handler serves (scenario:FILE[:READER])";
        return false;
    }
    std::string file = deviceName.substr(sizeof kScenarioScheme - 1);
    std::string reader;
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
    Boot* boot = FindOrBoot(file, message);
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
    source->file = file;
    source->slots.clear();
    for (const ScenarioRun::SlotDevice& device : devices) {
        source->slots.push_back(device.deviceName);
    }
    return true;
}

void DetachReaderSource(const ReaderSource& source) {
    std::lock_guard<std::mutex> guard(bootLock);
    ReleaseBoot(source.file);
}

}  // namespace ifd
