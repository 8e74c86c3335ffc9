// USB client registration (USBD): client driver identifiers and their driver-settings records,
// kept in the registry where an OS image can hold them from the start, and the matching of a
// plugged device against them.
//
//   HKEY_LOCAL_MACHINE\Drivers\USB\ClientDrivers\<id>                     one per identifier
//   HKEY_LOCAL_MACHINE\Drivers\USB\LoadClients\<device>\<class>\<interface>\<id>
//       "DLL" (REG_SZ)   the library to load for a matching device or interface
//
// <device> is vendor_product_release, <class> the device's class_subclass_protocol and
// <interface> the interface's class_subclass_protocol, each field in decimal and present only
// when the record sets it (and every field before it), "Default" when the record sets none: a
// record for vendor 0xF4C1, product 0x0101 and interface class 0x0B is "62657_257\Default\11".
#include <algorithm>
#include <array>
#include <memory>
#include <sstream>

#include "../registry/registry_tree.h"
#include "host_state.h"

namespace {

constexpr char16_t kClientDriversKey[] = u"Drivers\\USB\\ClientDrivers";
constexpr char16_t kLoadClientsKey[] = u"Drivers\\USB\\LoadClients";
constexpr char16_t kLibraryValue[] = u"DLL";
constexpr char16_t kDefaultGroup[] = u"Default";
constexpr size_t kGroupFields = 3;
constexpr size_t kGroupLevels = 3;  // device, device class, interface: the keys above the identifier

// Registration has its own lock, so that a change made of several registry calls is seen whole
// by the next one; matching reads one copy of the registry and needs none.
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

// The three groups of the record, in record order.
struct FieldGroups {
    DWORD fields[kGroupLevels][kGroupFields];
};

FieldGroups Groups(const USB_DRIVER_SETTINGS& settings) {
    return {{{settings.dwVendorId, settings.dwProductId, settings.dwReleaseNumber},
             {settings.dwDeviceClass, settings.dwDeviceSubClass, settings.dwDeviceProtocol},
             {settings.dwInterfaceClass, settings.dwInterfaceSubClass, settings.dwInterfaceProtocol}}};
}

// The key name of one group; false when a field is set after one that is not, which no key name
// can say.
bool GroupName(const DWORD (&fields)[kGroupFields], std::u16string* name) {
    std::string text;
    bool unset = false;
    for (DWORD field : fields) {
        if (field == USB_NO_INFO) {
            unset = true;
            continue;
        }
        if (unset) {
            return false;
        }
        text += (text.empty() ? "" : "_") + std::to_string(field);
    }
    *name = text.empty() ? std::u16string(kDefaultGroup) : std::u16string(text.begin(), text.end());
    return true;
}

// "Drivers\USB\LoadClients\<device>\<class>\<interface>\<id>"; false for a record no key can hold.
bool SettingsKeyPath(const USB_DRIVER_SETTINGS& settings, LPCWSTR driverId, std::u16string* path) {
    const FieldGroups groups = Groups(settings);
    *path = kLoadClientsKey;
    for (const auto& group : groups.fields) {
        std::u16string name;
        if (!GroupName(group, &name)) {
            return false;
        }
        *path += u"\\" + name;
    }
    *path += std::u16string(u"\\") + driverId;
    return true;
}

std::u16string ClientDriverKeyPath(LPCWSTR driverId) {
    return std::u16string(kClientDriversKey) + u"\\" + driverId;
}

// Reads a group's key name back; false for a name that is not one.
bool ParseGroupName(const std::u16string& name, DWORD (&fields)[kGroupFields]) {
    std::fill(std::begin(fields), std::end(fields), USB_NO_INFO);
    if (ceplatform::FoldCase(name) == ceplatform::FoldCase(kDefaultGroup)) {
        return true;
    }
    std::istringstream parts(std::string(name.begin(), name.end()));
    std::string part;
    size_t count = 0;
    while (std::getline(parts, part, '_')) {
        if (count == kGroupFields || part.empty() || part.size() > 10 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long long value = std::stoull(part);
        if (value >= USB_NO_INFO) {
            return false;
        }
        fields[count++] = static_cast<DWORD>(value);
    }
    return count != 0 && name.back() != u'_';
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

bool WriteLibraryName(const std::u16string& path, LPCWSTR libraryName) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD size = static_cast<DWORD>((std::char_traits<char16_t>::length(libraryName) + 1) * sizeof(WCHAR));
    const LONG result =
        RegSetValueEx(key, kLibraryValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(libraryName), size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// A registration as the registry holds it.
struct SettingsKey {
    std::u16string path;  // below HKEY_LOCAL_MACHINE
    usb_bus::ClientMatch client;  // without an interface
};

// Every well-formed registration: a key three levels below LoadClients with a text "DLL".
std::vector<SettingsKey> ParseRegistrations(const std::vector<ceplatform::RegistryKeyCopy>& keys) {
    std::vector<SettingsKey> registrations;
    for (const ceplatform::RegistryKeyCopy& key : keys) {
        if (key.path.size() != kGroupLevels + 1) {
            continue;
        }
        FieldGroups groups;
        bool named = true;
        for (size_t level = 0; level < kGroupLevels; ++level) {
            named = named && ParseGroupName(key.path[level], groups.fields[level]);
        }
        const auto library = std::find_if(key.values.begin(), key.values.end(), [](const ceplatform::RegistryValue& value) {
            return ceplatform::FoldCase(value.name) == ceplatform::FoldCase(kLibraryValue) && value.type == REG_SZ;
        });
        if (!named || library == key.values.end() || library->data.size() < 2 || library->data.size() % 2 != 0) {
            continue;
        }
        SettingsKey registration;
        registration.path = kLoadClientsKey;
        for (const std::u16string& name : key.path) {
            registration.path += u"\\" + name;
        }
        registration.client.driverId = key.path[kGroupLevels];
        for (size_t i = 0; i + 1 < library->data.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(library->data[i] | (library->data[i + 1] << 8));
            if (c == 0) {
                break;
            }
            registration.client.libraryName.push_back(c);
        }
        const DWORD(&f)[kGroupLevels][kGroupFields] = groups.fields;
        registration.client.settings = {sizeof(USB_DRIVER_SETTINGS), f[0][0], f[0][1], f[0][2], f[1][0],
                                        f[1][1], f[1][2], f[2][0], f[2][1], f[2][2]};
        registration.client.usbInterface = nullptr;
        if (!registration.client.libraryName.empty()) {
            registrations.push_back(std::move(registration));
        }
    }
    return registrations;
}

// The registrations as the registry holds them now. Every plug asks, so the last reading is kept
// with the change stamp of LoadClients and read again only once something below it has changed,
// whichever way (the registration calls, a registry file, plain registry calls).
std::shared_ptr<const std::vector<SettingsKey>> ReadRegistrations() {
    static std::mutex* lock = new std::mutex;
    static auto* kept = new std::pair<uint64_t, std::shared_ptr<const std::vector<SettingsKey>>>();
    const uint64_t changed = ceplatform::RegistryKeyChanged(kLoadClientsKey);
    {
        std::lock_guard<std::mutex> held(*lock);
        if (changed != 0 && kept->first == changed) {
            return kept->second;
        }
    }
    uint64_t copied = 0;
    auto registrations = std::make_shared<const std::vector<SettingsKey>>(
        ParseRegistrations(ceplatform::CopyRegistryKeys(kLoadClientsKey, &copied)));
    std::lock_guard<std::mutex> held(*lock);
    *kept = {copied, registrations};
    return registrations;
}

// The fields after dwCount, in record order.
std::array<DWORD, 9> MatchFields(const USB_DRIVER_SETTINGS& settings) {
    return {settings.dwVendorId,     settings.dwProductId,      settings.dwReleaseNumber,
            settings.dwDeviceClass,  settings.dwDeviceSubClass, settings.dwDeviceProtocol,
            settings.dwInterfaceClass, settings.dwInterfaceSubClass, settings.dwInterfaceProtocol};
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
    const std::array<DWORD, 9> fields = MatchFields(settings);
    return static_cast<int>(std::count_if(fields.begin(), fields.end(), [](DWORD field) { return field != USB_NO_INFO; }));
}

void AddMatches(const usb_bus::ClientMatch& client, const USB_DEVICE& device, std::vector<usb_bus::ClientMatch>* matches) {
    if (!DeviceMatches(client.settings, device.Descriptor)) {
        return;
    }
    if (!NamesInterface(client.settings)) {
        matches->push_back(client);
        return;
    }
    for (DWORD i = 0; i < device.dwNumInterfaces; ++i) {
        if (InterfaceMatches(client.settings, device.lpInterfaces[i].Descriptor)) {
            matches->push_back(client);
            matches->back().usbInterface = &device.lpInterfaces[i];
        }
    }
}

}  // namespace

BOOL RegisterClientDriverID(LPCWSTR uniqueDriverId) {
    if (!IsText(uniqueDriverId)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> held(RegistrationLock());
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, ClientDriverKeyPath(uniqueDriverId).c_str(), 0, nullptr, 0, 0, nullptr,
                       &key, nullptr) != ERROR_SUCCESS) {
        return FALSE;
    }
    RegCloseKey(key);
    return TRUE;
}

// Withdrawing an identifier withdraws the settings registered under it as well.
BOOL UnRegisterClientDriverID(LPCWSTR uniqueDriverId) {
    if (!IsText(uniqueDriverId)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> held(RegistrationLock());
    if (RegDeleteKey(HKEY_LOCAL_MACHINE, ClientDriverKeyPath(uniqueDriverId).c_str()) != ERROR_SUCCESS) {
        return FALSE;
    }
    const std::u16string id = ceplatform::FoldCase(uniqueDriverId);
    // Held while the keys go: each deletion lets the next reading, on any thread, replace the
    // kept one.
    const std::shared_ptr<const std::vector<SettingsKey>> registrations = ReadRegistrations();
    for (const SettingsKey& registration : *registrations) {
        if (ceplatform::FoldCase(registration.client.driverId) == id) {
            RegDeleteKey(HKEY_LOCAL_MACHINE, registration.path.c_str());
        }
    }
    return TRUE;
}

// Settings need a registered identifier. Registering the same record again is accepted and
// takes the new library name.
BOOL RegisterClientSettings(LPCWSTR driverLibraryName, LPCWSTR uniqueDriverId, LPCWSTR reserved,
                            LPUSB_DRIVER_SETTINGS settings) {
    (void)reserved;
    std::u16string path;
    if (!IsText(driverLibraryName) || !IsText(uniqueDriverId) || !IsSettingsRecord(settings) ||
        !SettingsKeyPath(*settings, uniqueDriverId, &path)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> held(RegistrationLock());
    if (!KeyExists(ClientDriverKeyPath(uniqueDriverId))) {
        return FALSE;
    }
    return WriteLibraryName(path, driverLibraryName) ? TRUE : FALSE;
}

BOOL UnRegisterClientSettings(LPCWSTR uniqueDriverId, LPCWSTR reserved, LPUSB_DRIVER_SETTINGS settings) {
    (void)reserved;
    std::u16string path;
    if (!IsText(uniqueDriverId) || !IsSettingsRecord(settings) || !SettingsKeyPath(*settings, uniqueDriverId, &path)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> held(RegistrationLock());
    if (!KeyExists(ClientDriverKeyPath(uniqueDriverId))) {
        return FALSE;
    }
    return RegDeleteKey(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS ? TRUE : FALSE;
}

namespace usb_bus {

std::vector<ClientMatch> MatchClients(USB_HANDLE device) {
    const std::shared_ptr<const std::vector<SettingsKey>> registrations = ReadRegistrations();
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    std::vector<ClientMatch> matches;
    if (!IsLiveDevice(host, device) || !device->plugged) {
        return matches;
    }
    for (const SettingsKey& registration : *registrations) {
        AddMatches(registration.client, device->info, &matches);
    }
    std::stable_sort(matches.begin(), matches.end(), [](const ClientMatch& left, const ClientMatch& right) {
        return Specificity(left.settings) > Specificity(right.settings);
    });
    return matches;
}

}  // namespace usb_bus
