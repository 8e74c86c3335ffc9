// Installation of USB client drivers: the host driver loads the driver library and lets it
// register itself through its USBInstallDriver entry, then offers it the devices already plugged.
#include "client_drivers.h"
#include "usb_bus.h"

namespace {

typedef BOOL (*InstallEntry)(LPCWSTR driverLibraryName);
typedef BOOL (*UnInstallEntry)(void);

constexpr char16_t kInstallEntry[] = u"USBInstallDriver";
constexpr char16_t kUnInstallEntry[] = u"USBUnInstallDriver";

}  // namespace

namespace usb_bus {

bool InstallClientDriver(LPCWSTR libraryName) {
    HMODULE library = LoadLibrary(libraryName);
    if (library == nullptr) {
        return false;
    }
    auto install = reinterpret_cast<InstallEntry>(GetProcAddress(library, kInstallEntry));
    const bool installed = install != nullptr && install(libraryName) != FALSE;
    FreeLibrary(library);
    if (installed) {
        OfferPluggedDevicesToClients();
    }
    return installed;
}

bool UnInstallClientDriver(LPCWSTR libraryName) {
    HMODULE library = LoadLibrary(libraryName);
    if (library == nullptr) {
        return false;
    }
    auto uninstall = reinterpret_cast<UnInstallEntry>(GetProcAddress(library, kUnInstallEntry));
    const bool uninstalled = uninstall != nullptr && uninstall() != FALSE;
    FreeLibrary(library);
    return uninstalled;
}

}  // namespace usb_bus
