// The device manager: activation from a driver key, the active key it writes, deactivation, and
// the stream calls of clients routed to the driver's entry points.
#include <gtest/gtest.h>

#include <cstring>

#include "devload.h"
#include "platform_fixture.h"
#include "platform_test.h"

namespace {

constexpr char16_t kDriverKey[] = u"Drivers\\USB\\TESTDRV";
// Needs only to differ from the id of the process running the test, which the test using it
// checks.
constexpr DWORD kOtherProcess = 0x77;

// Activates the test driver from its key; the client information is what its Init answers.
class DeviceManagerTest : public ::testing::Test {
protected:
    // Each test starts with a fresh driver control and a valid driver key. The prefix "SCR" is the
    // stem of the device names the tests expect, such as "SCR1:".
    void SetUp() override {
        driver_ = &FreshTestDriver();
        WriteDriverKey(kDriverKey, kTestDriverLibrary, u"SCR");
    }
    // Devices go first, while their driver key still exists. A test may therefore end with devices
    // active, whether it finished or stopped at a failed ASSERT.
    void TearDown() override {
        for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
            DeactivateDevice(device.handle);
        }
        RegDeleteKey(HKEY_LOCAL_MACHINE, kDriverKey);
    }
    TestDriverControl* driver_ = nullptr;
};

// Turns a number into the pointer-sized word that activation takes. The tests compare the value
// and never follow it as a pointer.
LPVOID ClientInfo(uintptr_t value) {
    return reinterpret_cast<LPVOID>(value);
}

TEST_F(DeviceManagerTest, ActivationNamesDevicesAndWritesTheActiveKey) {
    // A client information word above 4 GB: the key must hold the whole pointer.
    const uintptr_t wide = static_cast<uintptr_t>(sizeof(void*) == 8 ? 0x123456789ABCDEF0ull : 0x9ABCDEF0ull);
    // On a 64-bit build the upper half of the word is not zero, so a key that kept 32 bits would
    // read back 0x9ABCDEF0 and fail the comparison below.
    HANDLE first = ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(wide));
    ASSERT_NE(first, nullptr);
    BYTE extra[] = {7, 0, 0, 0};
    // An additional value handed over at activation. It is expected in the active key of this
    // second device, not in the driver key.
    REGINI entry{u"Extra", extra, sizeof(extra), REG_DWORD};
    HANDLE second = ActivateDeviceEx(kDriverKey, &entry, 1, ClientInfo(0x2000));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    const std::vector<platform_test::ActiveDevice> devices = platform_test::ActiveDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, u"SCR1:");
    EXPECT_EQ(devices[1].name, u"SCR2:");
    EXPECT_EQ(devices[0].context, wide);
    EXPECT_EQ(devices[1].context, 0x2000u);

    // Points into the string held by `devices`, so it stays valid as long as that vector does.
    const LPCWSTR key = devices[0].activeKey.c_str();
    DWORD type = REG_NONE;
    std::vector<BYTE> clientInfo = ReadValue(key, u"ClientInfo", &type);
    // The size is checked first, because the copy below reads a whole pointer from this buffer.
    ASSERT_EQ(clientInfo.size(), sizeof(void*));
    uintptr_t stored = 0;
    std::memcpy(&stored, clientInfo.data(), sizeof(stored));
    EXPECT_EQ(stored, wide);
    EXPECT_EQ(ReadText(key, u"Name"), u"SCR1:");
    // The raw bytes are compared as well, since the text comparison above does not show whether
    // the terminator was stored.
    EXPECT_EQ(ReadValue(key, u"Name"), TextBytes(u"SCR1:")) << "with its terminator";
    EXPECT_EQ(ReadText(key, u"Key"), kDriverKey);
    EXPECT_EQ(ReadValue(devices[1].activeKey.c_str(), u"Extra"), std::vector<BYTE>(extra, extra + 4));

    // Init ran with the active key in place and the client information as its bus context.
    const std::vector<DriverCall> inits = driver_->CallsTo("Init");
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].text, u"SCR1:");
    EXPECT_EQ(inits[0].context, wide);
    // The test driver reports through this value whether its Init could already read the finished
    // key: 1 means that "ClientInfo" matched the context it was given.
    EXPECT_EQ(inits[0].value, 1u) << "\"ClientInfo\" read back whole equals the bus context";
}

TEST_F(DeviceManagerTest, DeactivationRunsDeinitAndFreesTheName) {
    HANDLE first = ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x1000));
    HANDLE second = ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x2000));
    ASSERT_NE(second, nullptr);
    // The key's name is copied now, because the device leaves the list when it is deactivated and
    // the name is needed twice afterwards.
    const std::u16string firstKey = platform_test::ActiveDevices()[0].activeKey;

    EXPECT_TRUE(DeactivateDevice(first));
    const std::vector<DriverCall> deinits = driver_->CallsTo("Deinit");
    ASSERT_EQ(deinits.size(), 1u);
    EXPECT_EQ(deinits[0].context, 0x1000u);
    EXPECT_FALSE(KeyExists(firstKey.c_str()));
    // Clearing the error first makes sure the code checked below comes from this call and is not
    // left over from an earlier one.
    SetLastError(0);
    EXPECT_FALSE(DeactivateDevice(first)) << "already gone";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // The lowest free index goes to the next device; its active key is a new one.
    HANDLE third = ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x3000));
    ASSERT_NE(third, nullptr);
    const std::vector<platform_test::ActiveDevice> devices = platform_test::ActiveDevices();
    ASSERT_EQ(devices.size(), 2u);
    // The list follows the order of activation, not the names: the remaining "SCR2:" is now at
    // index 0, and the new device comes after it although it has the lower name.
    EXPECT_EQ(devices[1].name, u"SCR1:");
    // The name is used again but the key is not, so an old key path cannot lead to the new device.
    EXPECT_NE(devices[1].activeKey, firstKey);
    // One reference held by the test and two by the active devices make three. Had the deactivated
    // device kept its reference, there would be four.
    EXPECT_EQ(platform_test::LibraryReferences(kTestDriverLibrary), 3) << "the test's and one per device";
}

TEST_F(DeviceManagerTest, FailedActivationsLeaveNothingBehind) {
    // Both counts are taken before the first failure, so anything a failed activation leaves
    // behind shows up as a difference.
    const size_t keysBefore = platform_test::RegistrySubKeys(u"Drivers\\Active").size();
    const long references = platform_test::LibraryReferences(kTestDriverLibrary);
    // Checks one refused activation: no handle, the expected error, and no device, active key or
    // library reference more than before. It holds for any cause, so a new failure case needs just
    // one more call.
    auto expectFailure = [&](LPCWSTR driverKey, LPVOID clientInfo, DWORD error) {
        SetLastError(0);
        EXPECT_EQ(ActivateDeviceEx(driverKey, nullptr, 0, clientInfo), nullptr);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_TRUE(platform_test::ActiveDevices().empty());
        EXPECT_EQ(platform_test::RegistrySubKeys(u"Drivers\\Active").size(), keysBefore);
        EXPECT_EQ(platform_test::LibraryReferences(kTestDriverLibrary), references);
    };

    driver_->refuseInit = true;
    expectFailure(kDriverKey, ClientInfo(0x1000), ERROR_GEN_FAILURE);
    EXPECT_EQ(driver_->CallsTo("Init").size(), 1u);
    // A device whose Init refused was never set up, so the driver must not be asked to take it
    // down.
    EXPECT_TRUE(driver_->CallsTo("Deinit").empty()) << "no Deinit for a refused Init";
    driver_->refuseInit = false;

    // The cases from here on stop at different points: no driver key, a library that cannot be
    // loaded, a loaded library without entry points for the prefix, a prefix that is too long, and
    // no key name at all.
    expectFailure(u"Drivers\\USB\\Missing", ClientInfo(0x1000), ERROR_FILE_NOT_FOUND);
    WriteDriverKey(u"Drivers\\USB\\NoLibrary", u"q99zz.dll", u"SCR");
    expectFailure(u"Drivers\\USB\\NoLibrary", ClientInfo(0x1000), ERROR_MOD_NOT_FOUND);
    WriteDriverKey(u"Drivers\\USB\\OtherPrefix", kTestDriverLibrary, u"XYZ");
    expectFailure(u"Drivers\\USB\\OtherPrefix", ClientInfo(0x1000), ERROR_PROC_NOT_FOUND);
    WriteDriverKey(u"Drivers\\USB\\LongPrefix", kTestDriverLibrary, u"SCRSCRSCR");
    expectFailure(u"Drivers\\USB\\LongPrefix", ClientInfo(0x1000), ERROR_FILE_NOT_FOUND);
    expectFailure(nullptr, ClientInfo(0x1000), ERROR_INVALID_PARAMETER);

    // Lets one activation pass and makes the next one fail. The third call shows that the failure
    // is used up after one time.
    platform_test::FailActivationAfter(1);
    HANDLE first = ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x1000));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x2000)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_NE(ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x3000)), nullptr) << "one failure only";
    // The log runs over the whole test: the refused Init, the first device and the third one. The
    // forced failure and the bad keys never got as far as Init.
    EXPECT_EQ(driver_->CallsTo("Init").size(), 3u);
}

TEST_F(DeviceManagerTest, StreamCallsReachTheEntryPointsOfTheNamedDevice) {
    ASSERT_NE(ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x1000)), nullptr);
    ASSERT_NE(ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x2000)), nullptr);

    // The name is in lower case on purpose: the lookup must still find "SCR2:", the second device.
    HANDLE client = CreateFile(u"scr2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    BYTE input[] = {1, 2, 3};
    BYTE output[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(client, 0x00310000, input, sizeof(input), output, sizeof(output), &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(output[0], 3);
    SetLastError(0);
    // The failure has to pass through the device manager unchanged: the client sees the error the
    // driver set, not a general one.
    EXPECT_FALSE(DeviceIoControl(client, kFailingIoControl, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << "the driver's own error";
    EXPECT_TRUE(CloseHandle(client));

    std::vector<std::string> entries;
    for (const DriverCall& call : driver_->Calls()) {
        // Both activations logged an Init, one of them with the first device's context, so Init is
        // left out before the contexts are compared.
        if (call.entry != "Init") {
            entries.push_back(call.entry);
            EXPECT_EQ(call.context, 0x2000u) << call.entry << " reached the other device";
        }
    }
    // The refused control call is in the list too, which shows that the driver was reached and
    // gave the error itself.
    EXPECT_EQ(entries, (std::vector<std::string>{"Open", "IOControl", "IOControl", "Close"}));
    EXPECT_EQ(driver_->CallsTo("Open")[0].value, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(driver_->CallsTo("IOControl")[0].value, 0x00310000u);

    SetLastError(0);
    // Two devices are active, so the index 3 is free and there is nothing to open.
    EXPECT_EQ(CreateFile(u"SCR3:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateFile(nullptr, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    SetLastError(0);
    // The handle was closed above, so the call must fail before it reaches a driver.
    EXPECT_FALSE(DeviceIoControl(client, 0x00310000, nullptr, 0, nullptr, 0, &returned, nullptr)) << "closed";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceManagerTest, ATestCanMakeCallsComeFromAnotherProcess) {
    ASSERT_NE(ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x1000)), nullptr);
    HANDLE client = CreateFile(u"SCR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    {
        // The other process id applies until the end of this block. The same call is then repeated
        // outside it, so the two log entries differ in their caller alone.
        platform_test::ScopedCallerProcess other(kOtherProcess);
        EXPECT_EQ(GetCallerVMProcessId(), kOtherProcess);
        EXPECT_NE(GetCurrentProcessId(), kOtherProcess);
        // The result is ignored because the test looks only at the caller id the driver saw.
        DeviceIoControl(client, 0x00310000, nullptr, 0, nullptr, 0, &returned, nullptr);
    }
    DeviceIoControl(client, 0x00310000, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(client);

    const std::vector<DriverCall> calls = driver_->CallsTo("IOControl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].caller, kOtherProcess);
    EXPECT_EQ(calls[1].caller, GetCurrentProcessId()) << "the scope has ended";
    // Activation came before the block, so its Init was logged with the real process id.
    EXPECT_EQ(driver_->CallsTo("Init")[0].caller, GetCurrentProcessId());
}

TEST_F(DeviceManagerTest, ClientHandlesOfADeactivatedDeviceReachNothing) {
    HANDLE device = ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x1000));
    HANDLE client = CreateFile(u"SCR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // Counted while the client handle is open. Replacing one device by another must leave the
    // count as it is, and closing the client handle must then lower it by exactly one.
    const long handles = platform_test::LiveHandles();
    ASSERT_TRUE(DeactivateDevice(device));
    // A new device under the same name and with the same instance: the old handle must not reach it.
    ASSERT_NE(ActivateDeviceEx(kDriverKey, nullptr, 0, ClientInfo(0x1000)), nullptr);

    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(client, 0x00310000, nullptr, 0, nullptr, 0, &returned, nullptr));
    // Not the error of a closed handle: the handle itself is still valid, but the device behind it
    // has gone.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // The client can still give its handle back after the device has gone, and has to, or the
    // handle would stay counted.
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_EQ(platform_test::LiveHandles(), handles - 1);
    // The log covers both devices, so an empty list shows that the call reached neither the old
    // one nor its successor.
    EXPECT_TRUE(driver_->CallsTo("IOControl").empty());
    EXPECT_TRUE(driver_->CallsTo("Close").empty()) << "Deinit has closed everything already";
}

}  // namespace
