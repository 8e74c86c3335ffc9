// ActivateDeviceEx and DeactivateDevice: a stream driver's life as the device manager runs it.
// The table lock is never held while a driver entry point runs.
#include <algorithm>
#include <string>

#include "device_table.h"
#include "strsafe.h"
#include "winreg.h"

using namespace ceplatform;

namespace {

// Loads a stream driver named by a registry key, starts it and later takes it down.
// ActivateDeviceEx reads the library and prefix, finds the entry points, reserves a record in the
// shared device table, writes the driver's active key and calls its Init; the record becomes
// active only when Init returns a context. DeactivateDevice marks an active record as leaving,
// calls Deinit and undoes the steps. The table lock is taken for short spells around the table
// changes, so a driver can call back into the device manager from its entry points.
constexpr WCHAR kActiveKeyFormat[] = u"Drivers\\Active\\%02u";
// The fixed part of the path takes 15 characters and a 32-bit number at most 10, so the formatted
// key fits with its terminator.
constexpr size_t kActiveKeyLength = 32;
constexpr size_t kMaxLibraryName = 260;  // MAX_PATH
constexpr size_t kMaxPrefix = 8;
constexpr uintptr_t kDeviceHandleStep = 2;
static_assert(kMaxPrefix <= kMaxLibraryName, "ReadText reads into one buffer for both");

struct DriverKeyValues {
    std::u16string library;
    std::u16string prefix;
};

// A REG_SZ value of at most maxChars characters, up to its terminator.
bool ReadText(HKEY key, LPCWSTR name, size_t maxChars, std::u16string* text) {
    WCHAR buffer[kMaxLibraryName + 1] = {};
    DWORD type = REG_NONE;
    // Offers room for one character beyond maxChars, the terminator; a longer value makes the
    // query fail instead of being cut.
    DWORD size = static_cast<DWORD>((maxChars + 1) * sizeof(WCHAR));
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    // The size returned is in bytes and normally counts the terminator: "SCR" arrives as 8 bytes,
    // is taken as 4 characters and is then cut to 3.
    text->assign(buffer, size / sizeof(WCHAR));
    text->resize(std::char_traits<char16_t>::length(text->c_str()));  // up to the terminator
    return !text->empty() && text->size() <= maxChars;
}

bool ReadDriverKey(LPCWSTR driverKey, DriverKeyValues* values) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, driverKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    // Both values are required, and an empty one counts as missing; the key is closed either way.
    const bool complete = ReadText(key, u"Dll", kMaxLibraryName, &values->library) &&
                          ReadText(key, u"Prefix", kMaxPrefix, &values->prefix);
    RegCloseKey(key);
    return complete;
}

// Builds the export name from prefix and suffix, so prefix SCR with _Init looks up SCR_Init. Null
// means the name did not fit or the library does not export it.
FARPROC Entry(HMODULE library, const std::u16string& prefix, const char16_t* suffix) {
    WCHAR name[kMaxPrefix + 16];
    if (FAILED(StringCchPrintfW(name, sizeof(name) / sizeof(name[0]), u"%s%s", prefix.c_str(), suffix))) {
        return nullptr;
    }
    return GetProcAddress(library, name);
}

bool FindEntries(HMODULE library, const std::u16string& prefix, StreamEntries* entries) {
    entries->init = reinterpret_cast<PFN_DEVICE_INIT>(Entry(library, prefix, u"_Init"));
    entries->deinit = reinterpret_cast<PFN_DEVICE_DEINIT>(Entry(library, prefix, u"_Deinit"));
    entries->open = reinterpret_cast<PFN_DEVICE_OPEN>(Entry(library, prefix, u"_Open"));
    entries->close = reinterpret_cast<PFN_DEVICE_CLOSE>(Entry(library, prefix, u"_Close"));
    entries->ioControl = reinterpret_cast<PFN_DEVICE_IOCONTROL>(Entry(library, prefix, u"_IOControl"));
    // A driver lacking any of the five is refused before a record exists, so later calls need no
    // null checks.
    return entries->init != nullptr && entries->deinit != nullptr && entries->open != nullptr &&
           entries->close != nullptr && entries->ioControl != nullptr;
}

// Lets a set number of activations pass and then fails one. Armed with 2, the first two calls
// return false, the third returns true and disarms it. Lock held.
bool TakePlannedFailureLocked(DeviceTable& table) {
    if (!table.failureArmed) {
        return false;
    }
    if (table.successesBeforeFailure > 0) {
        --table.successesBeforeFailure;
        return false;
    }
    table.failureArmed = false;
    return true;
}

bool TakePlannedFailure() {
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    return TakePlannedFailureLocked(table);
}

// The lowest index from 1 that no device of this prefix holds. Lock held.
unsigned FreeIndexLocked(DeviceTable& table, const std::u16string& prefix) {
    // With SCR1 and SCR3 in the table, a new SCR device gets 2. Records still starting or leaving
    // count as holders too, so their names are not handed out twice.
    for (unsigned index = 1;; ++index) {
        bool taken = std::any_of(table.devices.begin(), table.devices.end(), [&](const auto& device) {
            return device->index == index && SameDeviceText(device->prefix, prefix);
        });
        if (!taken) {
            return index;
        }
    }
}

// Puts the record in the table before Init runs, which claims its index and name against other
// activations. Finding the index and adding the record happen under one lock, or two threads could
// pick the same number.
std::shared_ptr<DeviceRecord> ReserveDevice(LPCWSTR driverKey, const DriverKeyValues& values) {
    auto device = std::make_shared<DeviceRecord>();
    device->prefix = values.prefix;
    device->driverKey = driverKey;
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    device->handle = reinterpret_cast<HANDLE>(table.nextHandle);
    // Handles and active key numbers only move forward here, even when the activation fails later;
    // the index alone is reused.
    table.nextHandle += kDeviceHandleStep;
    device->index = FreeIndexLocked(table, values.prefix);
    WCHAR name[kMaxPrefix + 16];
    StringCchPrintfW(name, sizeof(name) / sizeof(name[0]), u"%s%u:", values.prefix.c_str(), device->index);
    device->name = name;
    WCHAR activeKey[kActiveKeyLength];
    StringCchPrintfW(activeKey, kActiveKeyLength, kActiveKeyFormat, table.nextActiveKey++);
    device->activeKey = activeKey;
    table.devices.push_back(device);
    return device;
}

// Frees the index for the next device of the prefix. The record itself lives on while a caller
// holds its shared_ptr.
void DropDevice(const std::shared_ptr<DeviceRecord>& device) {
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    table.devices.erase(std::remove(table.devices.begin(), table.devices.end(), device), table.devices.end());
}

LONG SetText(HKEY key, LPCWSTR name, const std::u16string& text) {
    // REG_SZ data includes the terminator and is measured in bytes, so "SCR1:" is stored as 12.
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

bool WriteActiveKey(const DeviceRecord& device, LPVOID clientInfo, const REGINI* entries, DWORD entryCount) {
    RegDeleteKey(HKEY_LOCAL_MACHINE, device.activeKey.c_str());  // a leftover from outside the manager
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, device.activeKey.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    bool written = SetText(key, u"Key", device.driverKey) == ERROR_SUCCESS &&
                   SetText(key, u"Name", device.name) == ERROR_SUCCESS &&
                   RegSetValueEx(key, u"ClientInfo", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&clientInfo),
                                 sizeof(clientInfo)) == ERROR_SUCCESS;
    // The caller's entries come last, so one named like a value above replaces it. The first
    // failed write ends the loop.
    for (DWORD i = 0; written && i < entryCount; ++i) {
        written = RegSetValueEx(key, entries[i].lpszVal, 0, entries[i].dwType, entries[i].pData, entries[i].dwLen) ==
                  ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return written;
}

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

HANDLE ActivateDeviceEx(LPCWSTR driverKey, const REGINI* registryEntries, DWORD registryEntryCount,
                        LPVOID clientInfo) {
    if (driverKey == nullptr || (registryEntryCount != 0 && registryEntries == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Comes after the parameter check, so a malformed call does not use up the countdown, while
    // one that fails further down does.
    if (TakePlannedFailure()) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    DriverKeyValues values;
    if (!ReadDriverKey(driverKey, &values)) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    HMODULE library = LoadLibrary(values.library.c_str());
    if (library == nullptr) {
        return nullptr;  // the loader has set the reason
    }
    StreamEntries entries;
    if (!FindEntries(library, values.prefix, &entries)) {
        FreeLibrary(library);
        return Fail(ERROR_PROC_NOT_FOUND);
    }
    std::shared_ptr<DeviceRecord> device = ReserveDevice(driverKey, values);
    device->library = library;
    device->entries = entries;
    // Zero stands for failure both when the active key could not be written, in which case Init is
    // not called, and when Init itself refuses.
    DWORD_PTR context = 0;
    if (WriteActiveKey(*device, clientInfo, registryEntries, registryEntryCount)) {
        // The driver gets the path of its active key, which is why the key must be complete before
        // this call.
        context = entries.init(device->activeKey.c_str(), clientInfo);
    }
    if (context == 0) {
        // Undoes the steps in reverse; the library goes last. The caller sees ERROR_GEN_FAILURE,
        // whatever error Init left.
        RegDeleteKey(HKEY_LOCAL_MACHINE, device->activeKey.c_str());
        DropDevice(device);
        FreeLibrary(library);
        return Fail(ERROR_GEN_FAILURE);
    }
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    device->context = context;
    // DeactivateDevice accepts only active records, so until this point the handle cannot be used
    // to take the device down.
    device->state = DeviceState::active;
    return device->handle;
}

BOOL DeactivateDevice(HANDLE handle) {
    std::shared_ptr<DeviceRecord> device;
    {
        DeviceTable& table = Devices();
        std::lock_guard<std::mutex> held(table.lock);
        for (const auto& candidate : table.devices) {
            if (candidate->handle == handle && candidate->state == DeviceState::active) {
                device = candidate;
                // Changed under the same lock as the search, so of two threads deactivating one
                // handle only the first gets the record and Deinit runs once.
                device->state = DeviceState::leaving;
            }
        }
    }
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Deinit runs while the active key, the name and the library still exist. The library is freed
    // last because the entry point's code lives in it.
    device->entries.deinit(device->context);
    RegDeleteKey(HKEY_LOCAL_MACHINE, device->activeKey.c_str());
    DropDevice(device);
    FreeLibrary(device->library);
    return TRUE;
}
