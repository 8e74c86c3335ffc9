// The device table and the test controls that look into it.
#include "device_table.h"

#include <algorithm>

#include "platform_test.h"

namespace ceplatform {
namespace {

// Device handles are odd, so they never equal a kernel handle (a multiple of 4), and are never
// reused, so a stale one is refused rather than reaching a newer device.
constexpr uintptr_t kFirstDeviceHandle = 0x00DE0001;

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

bool SameDeviceText(const std::u16string& left, const std::u16string& right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char16_t a, char16_t b) { return Upper(a) == Upper(b); });
}

DeviceTable& Devices() {
    static DeviceTable* table = new DeviceTable{{}, {}, kFirstDeviceHandle, 1, false, 0};
    return *table;
}

std::shared_ptr<DeviceRecord> FindActiveDevice(LPCWSTR name) {
    if (name == nullptr) {
        return nullptr;
    }
    const std::u16string wanted(name);
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    for (const auto& device : table.devices) {
        if (device->state == DeviceState::active && SameDeviceText(device->name, wanted)) {
            return device;
        }
    }
    return nullptr;
}

bool IsDeviceActive(const DeviceRecord& device) {
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    return device.state == DeviceState::active;
}

}  // namespace ceplatform

using namespace ceplatform;

namespace platform_test {

std::vector<ActiveDevice> ActiveDevices() {
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    std::vector<ActiveDevice> active;
    for (const auto& device : table.devices) {
        if (device->state == DeviceState::active) {
            active.push_back({device->handle, device->name, device->activeKey, device->driverKey, device->context});
        }
    }
    return active;
}

void FailActivationAfter(unsigned skip) {
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    table.failureArmed = true;
    table.successesBeforeFailure = skip;
}

void ClearActivationFailures() {
    DeviceTable& table = Devices();
    std::lock_guard<std::mutex> held(table.lock);
    table.failureArmed = false;
}

}  // namespace platform_test
