// The device manager's table of devices: every device from the moment its activation reserves a
// name until its deactivation has finished.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devload.h"

namespace ceplatform {

struct StreamEntries {
    PFN_DEVICE_INIT init = nullptr;
    PFN_DEVICE_DEINIT deinit = nullptr;
    PFN_DEVICE_OPEN open = nullptr;
    PFN_DEVICE_CLOSE close = nullptr;
    PFN_DEVICE_IOCONTROL ioControl = nullptr;
};

// activating: name reserved, Init running; active: reachable by name; leaving: Deinit running.
enum class DeviceState { activating, active, leaving };

struct DeviceRecord {
    HANDLE handle = nullptr;
    std::u16string prefix;
    unsigned index = 0;
    std::u16string name;  // prefix + index + ':'
    std::u16string activeKey;
    std::u16string driverKey;
    HMODULE library = nullptr;
    StreamEntries entries;
    DWORD_PTR context = 0;  // what Init answered
    DeviceState state = DeviceState::activating;
};

struct DeviceTable {
    std::mutex lock;
    std::vector<std::shared_ptr<DeviceRecord>> devices;  // in order of activation
    uintptr_t nextHandle;
    unsigned nextActiveKey = 1;
    // Planned activation failures: the activation after `successesBeforeFailure` more fails.
    bool failureArmed = false;
    unsigned successesBeforeFailure = 0;
};

// The one device manager of the process. Never destroyed: detached threads may use it at exit.
DeviceTable& Devices();

// Device names and prefixes compare without regard to case.
bool SameDeviceText(const std::u16string& left, const std::u16string& right);

// The record of an active device with this name (compared without regard to case), or NULL.
std::shared_ptr<DeviceRecord> FindActiveDevice(LPCWSTR name);
bool IsDeviceActive(const DeviceRecord& device);

}  // namespace ceplatform
