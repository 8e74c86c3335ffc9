// USB client registration (USBD): client driver identifiers, their driver-settings records, and
// the matching of a plugged device against them.
#include <algorithm>

#include "host_state.h"

namespace {

// Registration has its own lock: it never touches transfers, and matching reads a device's
// descriptors only while the bus lock is also held.
std::mutex& RegistrationLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

bool IsText(LPCWSTR text) {
    return text != nullptr && text[0] != 0;
}

bool IsSettingsRecord(const USB_DRIVER_SETTINGS* settings) {
    return settings != nullptr && settings->dwCount >= sizeof(USB_DRIVER_SETTINGS);
}

// The fields after dwCount, in record order.
std::vector<DWORD> MatchFields(const USB_DRIVER_SETTINGS& settings) {
    return {settings.dwVendorId,     settings.dwProductId,      settings.dwReleaseNumber,
            settings.dwDeviceClass,  settings.dwDeviceSubClass, settings.dwDeviceProtocol,
            settings.dwInterfaceClass, settings.dwInterfaceSubClass, settings.dwInterfaceProtocol};
}

bool SameSettings(const USB_DRIVER_SETTINGS& left, const USB_DRIVER_SETTINGS& right) {
    return MatchFields(left) == MatchFields(right);
}

ClientRegistration* FindClient(HostState& host, LPCWSTR driverId) {
    for (ClientRegistration& client : host.clients) {
        if (client.driverId == driverId) {
            return &client;
        }
    }
    return nullptr;
}

bool FieldMatches(DWORD wanted, DWORD actual) {
    return wanted == USB_NO_INFO || wanted == actual;
}

bool DeviceMatches(const USB_DRIVER_SETTINGS& settings, const USB_DEVICE_DESCRIPTOR& device) {
    return FieldMatches(settings.dwVendorId, device.idVendor) &&
           FieldMatches(settings.dwProductId, device.idProduct) &&
           FieldMatches(settings.dwReleaseNumber, device.bcdDevice) &&
           FieldMatches(settings.dwDeviceClass, device.bDeviceClass) &&
           FieldMatches(settings.dwDeviceSubClass, device.bDeviceSubClass) &&
           FieldMatches(settings.dwDeviceProtocol, device.bDeviceProtocol);
}

bool NamesInterface(const USB_DRIVER_SETTINGS& settings) {
    return settings.dwInterfaceClass != USB_NO_INFO || settings.dwInterfaceSubClass != USB_NO_INFO ||
           settings.dwInterfaceProtocol != USB_NO_INFO;
}

bool InterfaceMatches(const USB_DRIVER_SETTINGS& settings, const USB_INTERFACE_DESCRIPTOR& usbInterface) {
    return FieldMatches(settings.dwInterfaceClass, usbInterface.bInterfaceClass) &&
           FieldMatches(settings.dwInterfaceSubClass, usbInterface.bInterfaceSubClass) &&
           FieldMatches(settings.dwInterfaceProtocol, usbInterface.bInterfaceProtocol);
}

int Specificity(const USB_DRIVER_SETTINGS& settings) {
    const std::vector<DWORD> fields = MatchFields(settings);
    return static_cast<int>(std::count_if(fields.begin(), fields.end(), [](DWORD field) { return field != USB_NO_INFO; }));
}

void AddMatches(const ClientRegistration& client, const ClientSettingsEntry& entry, const USB_DEVICE& device,
                std::vector<usb_bus::ClientMatch>* matches) {
    const USB_DRIVER_SETTINGS& settings = entry.settings;
    if (!DeviceMatches(settings, device.Descriptor)) {
        return;
    }
    if (!NamesInterface(settings)) {
        matches->push_back({client.driverId, entry.libraryName, settings, nullptr});
        return;
    }
    for (DWORD i = 0; i < device.dwNumInterfaces; ++i) {
        if (InterfaceMatches(settings, device.lpInterfaces[i].Descriptor)) {
            matches->push_back({client.driverId, entry.libraryName, settings, &device.lpInterfaces[i]});
        }
    }
}

}  // namespace

BOOL RegisterClientDriverID(LPCWSTR uniqueDriverId) {
    if (!IsText(uniqueDriverId)) {
        return FALSE;
    }
    HostState& host = Host();
    std::lock_guard<std::mutex> held(RegistrationLock());
    if (FindClient(host, uniqueDriverId) == nullptr) {
        host.clients.push_back({uniqueDriverId, {}});
    }
    return TRUE;
}

// Withdrawing an identifier withdraws the settings registered under it as well.
BOOL UnRegisterClientDriverID(LPCWSTR uniqueDriverId) {
    if (!IsText(uniqueDriverId)) {
        return FALSE;
    }
    HostState& host = Host();
    std::lock_guard<std::mutex> held(RegistrationLock());
    ClientRegistration* client = FindClient(host, uniqueDriverId);
    if (client == nullptr) {
        return FALSE;
    }
    host.clients.erase(host.clients.begin() + (client - host.clients.data()));
    return TRUE;
}

// Settings need a registered identifier. Registering the same record again is accepted and
// takes the new library name.
BOOL RegisterClientSettings(LPCWSTR driverLibraryName, LPCWSTR uniqueDriverId, LPCWSTR reserved,
                            LPUSB_DRIVER_SETTINGS settings) {
    (void)reserved;
    if (!IsText(driverLibraryName) || !IsText(uniqueDriverId) || !IsSettingsRecord(settings)) {
        return FALSE;
    }
    HostState& host = Host();
    std::lock_guard<std::mutex> held(RegistrationLock());
    ClientRegistration* client = FindClient(host, uniqueDriverId);
    if (client == nullptr) {
        return FALSE;
    }
    for (ClientSettingsEntry& entry : client->settings) {
        if (SameSettings(entry.settings, *settings)) {
            entry.libraryName = driverLibraryName;
            return TRUE;
        }
    }
    client->settings.push_back({driverLibraryName, *settings});
    return TRUE;
}

BOOL UnRegisterClientSettings(LPCWSTR uniqueDriverId, LPCWSTR reserved, LPUSB_DRIVER_SETTINGS settings) {
    (void)reserved;
    if (!IsText(uniqueDriverId) || !IsSettingsRecord(settings)) {
        return FALSE;
    }
    HostState& host = Host();
    std::lock_guard<std::mutex> held(RegistrationLock());
    ClientRegistration* client = FindClient(host, uniqueDriverId);
    if (client == nullptr) {
        return FALSE;
    }
    for (auto entry = client->settings.begin(); entry != client->settings.end(); ++entry) {
        if (SameSettings(entry->settings, *settings)) {
            client->settings.erase(entry);
            return TRUE;
        }
    }
    return FALSE;
}

namespace usb_bus {

std::vector<ClientMatch> MatchClients(USB_HANDLE device) {
    HostState& host = Host();
    std::lock_guard<std::mutex> registrations(RegistrationLock());
    std::lock_guard<std::mutex> held(host.lock);
    std::vector<ClientMatch> matches;
    if (!IsLiveDevice(host, device) || !device->plugged) {
        return matches;
    }
    for (const ClientRegistration& client : host.clients) {
        for (const ClientSettingsEntry& entry : client.settings) {
            AddMatches(client, entry, device->info, &matches);
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [](const ClientMatch& left, const ClientMatch& right) {
        return Specificity(left.settings) > Specificity(right.settings);
    });
    return matches;
}

}  // namespace usb_bus
