// The boot hook. The scenario loader sits above the platform (it knows the simulated hardware as
// well), so the platform reaches it only by loading it, as it loads a driver.
#include "scenario_boot.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "windows.h"

namespace ceplatform {
namespace {

constexpr char kScenarioVariable[] = "CE_SCENARIO";
// A real USB device to pass through; the loader boots for it also without a scenario file.
constexpr char kUsbDeviceVariable[] = "CE_USB_DEVICE";
constexpr WCHAR kLoaderLibrary[] = u"ceboot.dll";
constexpr WCHAR kBootEntry[] = u"BootScenario";

typedef BOOL (*BootScenarioEntry)(const char* path);

enum class BootState { notTried, booted, failed };

bool Boot(const char* path) {
    const char* label = *path != '\0' ? path : kUsbDeviceVariable;
    HMODULE loader = LoadLibrary(kLoaderLibrary);
    if (loader == nullptr) {
        std::fprintf(stderr, "%s: the scenario loader ceboot.dll cannot be loaded\n", label);
        return false;
    }
    auto boot = reinterpret_cast<BootScenarioEntry>(GetProcAddress(loader, kBootEntry));
    if (boot == nullptr) {
        std::fprintf(stderr, "%s: ceboot.dll has no BootScenario entry\n", label);
        FreeLibrary(loader);
        return false;
    }
    if (!boot(path)) {
        FreeLibrary(loader);
        return false;
    }
    return true;  // the loader stays: the scenario's devices live in it
}

}  // namespace

bool BootFromScenario() {
    static std::mutex bootLock;
    static BootState state = BootState::notTried;
    std::lock_guard<std::mutex> held(bootLock);
    if (state == BootState::notTried) {
        const char* path = std::getenv(kScenarioVariable);
        const char* usbDevice = std::getenv(kUsbDeviceVariable);
        const bool named = path != nullptr && *path != '\0';
        const bool wanted = named || (usbDevice != nullptr && *usbDevice != '\0');
        const bool booted = !wanted || Boot(named ? path : "");
        state = booted ? BootState::booted : BootState::failed;
    }
    return state == BootState::booted;
}

}  // namespace ceplatform
