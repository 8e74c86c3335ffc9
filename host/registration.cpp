// Registration as a USB client driver: the model code as the client identifier, one settings
// record that matches the model's vendor and product (and, for the models with one CCID interface
// per slot, each smart-card interface), and the driver key from which the device manager activates
// the slots' stream devices.
#include <windows.h>
#include <strsafe.h>
#include <winreg.h>

#include "driver_key.h"
#include "entry_points.h"
#include "model_profile.h"

namespace {

// The driver-settings record of the USB host driver: ten 32-bit fields.
typedef USB_DRIVER_SETTINGS UsbClientSettings;
const DWORD USB_CLIENT_SETTINGS_SIZE = 40;
static_assert(sizeof(UsbClientSettings) == USB_CLIENT_SETTINGS_SIZE, "the settings record is 40 bytes");

const WCHAR DLL_VALUE[] = TEXT("Dll");
const WCHAR PREFIX_VALUE[] = TEXT("Prefix");
const WCHAR STREAM_PREFIX[] = TEXT("SCR");
const REGSAM DEFAULT_ACCESS = 0;

UsbClientSettings ClientSettings(void) {
    UsbClientSettings settings;
    settings.dwCount = sizeof(settings);
    settings.dwVendorId = modelProfile.usbVendorId;
    settings.dwProductId = modelProfile.usbProductId;
    settings.dwReleaseNumber = USB_NO_INFO;
    settings.dwDeviceClass = USB_NO_INFO;
    settings.dwDeviceSubClass = USB_NO_INFO;
    settings.dwDeviceProtocol = USB_NO_INFO;
    settings.dwInterfaceClass = modelProfile.interfaceClass;
    settings.dwInterfaceSubClass = USB_NO_INFO;
    settings.dwInterfaceProtocol = USB_NO_INFO;
    return settings;
}

// A REG_SZ value with its terminator.
LONG SetTextValue(HKEY key, LPCWSTR name, LPCWSTR text) {
    const DWORD size = static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR));
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size);
}

// Creates the driver key; a key that already exists is left as it is. A failure removes the key
// again.
BOOL WriteDriverKey(LPCWSTR driverLibraryName) {
    WCHAR path[DRIVER_KEY_PATH_LENGTH];
    BuildDriverKeyPath(path);
    HKEY key = NULL;
    DWORD disposition = 0;
    LONG result = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE, DEFAULT_ACCESS, NULL,
                                 &key, &disposition);
    if (result != ERROR_SUCCESS) {
        return FALSE;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
        result = SetTextValue(key, DLL_VALUE, driverLibraryName);
        if (result == ERROR_SUCCESS) {
            result = SetTextValue(key, PREFIX_VALUE, STREAM_PREFIX);
        }
    }
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        RegDeleteKey(HKEY_LOCAL_MACHINE, path);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

void BuildDriverKeyPath(WCHAR path[DRIVER_KEY_PATH_LENGTH]) {
    StringCchPrintfW(path, DRIVER_KEY_PATH_LENGTH, TEXT("Drivers\\USB\\%s"), modelProfile.modelCode);
}

// Registrations already made stay when a later step fails.
BOOL USBInstallDriver(LPCWSTR driverLibraryName) {
    if (!RegisterClientDriverID(modelProfile.modelCode)) {
        return FALSE;
    }
    UsbClientSettings settings = ClientSettings();
    if (!RegisterClientSettings(driverLibraryName, modelProfile.modelCode, NULL, &settings)) {
        return FALSE;
    }
    return WriteDriverKey(driverLibraryName);
}

// The driver key goes whatever the host driver answers.
BOOL USBUnInstallDriver(void) {
    UsbClientSettings settings = ClientSettings();
    BOOL withdrawn = UnRegisterClientSettings(modelProfile.modelCode, NULL, &settings);
    if (withdrawn) {
        withdrawn = UnRegisterClientDriverID(modelProfile.modelCode);
    }
    WCHAR path[DRIVER_KEY_PATH_LENGTH];
    BuildDriverKeyPath(path);
    RegDeleteKey(HKEY_LOCAL_MACHINE, path);
    return withdrawn;
}
