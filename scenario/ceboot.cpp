// "ceboot.dll": the emulated device boots from a scenario file. The resource manager loads this
// library and calls BootScenario at the first PC/SC call of a process when the environment
// variable CE_SCENARIO names a file or CE_USB_DEVICE names a real USB device.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "scenario_run.h"

namespace {

std::mutex bootLock;
ScenarioRun* running = nullptr;  // lives as long as the process: its devices are the device's

// Names a capture file that wins over the scenario's `capture` line.
constexpr char kCaptureVariable[] = "CE_USB_CAPTURE";

void PrintMessage(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

// The run ends with the process: the counted triggers that never came are named then.
void ReportAtExit() {
    std::lock_guard<std::mutex> guard(bootLock);
    if (running != nullptr) {
        running->ReportUnreachedTriggers();
    }
}

}  // namespace

// Reads the scenario (none when `path` is empty and CE_USB_DEVICE is set), adds what the
// environment names (CE_REGISTRY, CE_USB_DEVICE), installs its drivers, plugs its readers with
// their cards and starts its timeline. FALSE, after a message naming the file (and line) at fault on the standard error,
// when the file cannot be read, holds a fault, or an action of the boot fails.
extern "C" __attribute__((visibility("default"))) BOOL BootScenario(const char* path) {
    std::lock_guard<std::mutex> guard(bootLock);
    const char* usbDevice = std::getenv(kUsbDeviceVariable);
    const bool named = path != nullptr && *path != '\0';
    if (!named && (usbDevice == nullptr || *usbDevice == '\0')) {
        PrintMessage("no scenario file named");
        return FALSE;
    }
    const std::string fileName = named ? path : kUsbDeviceVariable;
    if (running != nullptr) {
        PrintMessage(fileName + ": a scenario is already running");
        return FALSE;
    }
    // Without a file the device holds only what the environment names.
    ScenarioParse parse = named ? ReadScenarioFile(path) : ParseScenario(std::string(), fileName);
    if (!parse.ok) {
        PrintMessage(parse.message);
        return FALSE;
    }
    const std::string fault = AddEnvironmentActions(&parse.scenario, std::getenv(kRegistryVariable), usbDevice);
    if (!fault.empty()) {
        PrintMessage(fault);
        return FALSE;
    }
    const char* capture = std::getenv(kCaptureVariable);
    if (capture != nullptr && *capture != '\0') {
        parse.scenario.capture = ScenarioCapture{capture, 0};
    }
    auto* run = new ScenarioRun(std::move(parse.scenario), fileName, PrintMessage);
    if (!run->Boot()) {
        delete run;  // unplugs and uninstalls what the boot had done
        return FALSE;
    }
    running = run;
    std::atexit(ReportAtExit);
    return TRUE;
}
