// Installation of USB client drivers and the attach work of the host driver: matching a plugged
// device against the registered settings, USBDeviceAttach once per device or once per matching
// interface on the host driver's thread, and the release of everything at unplug.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform_fixture.h"
#include "platform_records.h"
#include "platform_test.h"
#include "usb_bus.h"

namespace {

constexpr WORD kVendor = 0x2A5C;
constexpr WORD kProduct = 0x0301;
constexpr BYTE kOtherClass = 0x03;

// A device with one interface per entry of `classes`, numbered from 0. The test driver never
// moves data, so every transfer is refused.
class InterfacesModel : public usb_bus::DeviceModel {
public:
    InterfacesModel(WORD product, std::vector<BYTE> classes) : product_(product), classes_(std::move(classes)) {}
    usb_bus::DeviceLayout Layout() override {
        usb_bus::DeviceLayout layout{};
        layout.descriptor.idVendor = kVendor;
        layout.descriptor.idProduct = product_;
        for (size_t i = 0; i < classes_.size(); ++i) {
            usb_bus::InterfaceLayout usbInterface{};
            usbInterface.descriptor.bInterfaceNumber = static_cast<UCHAR>(i);
            usbInterface.descriptor.bInterfaceClass = classes_[i];
            layout.interfaces.push_back(usbInterface);
        }
        return layout;
    }
    bool Submit(const usb_bus::TransferRequest&) override { return false; }

private:
    WORD product_;
    std::vector<BYTE> classes_;
};

std::vector<DWORD> AttachedInterfaces(TestDriverControl& driver) {
    std::vector<DWORD> numbers;
    for (const DriverCall& call : driver.CallsTo("USBDeviceAttach")) {
        numbers.push_back(call.value);
    }
    return numbers;
}

std::vector<std::u16string> ActiveNames() {
    std::vector<std::u16string> names;
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        names.push_back(device.name);
    }
    return names;
}

class ClientDriversTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = &FreshTestDriver();
        references_ = platform_test::LibraryReferences(kTestDriverLibrary);
        allocations_ = platform_test::LiveAllocations();
        handles_ = platform_test::LiveHandles();
    }
    void Install(DWORD product, DWORD interfaceClass) {
        driver_->settings = UsbSettings(kVendor, product, interfaceClass);
        ASSERT_TRUE(usb_bus::InstallClientDriver(kTestDriverLibrary));
    }
    // After every device is unplugged and the driver uninstalled, nothing of it is left.
    void ExpectAllReleased() {
        EXPECT_TRUE(usb_bus::UnInstallClientDriver(kTestDriverLibrary));
        EXPECT_FALSE(KeyExists(kTestDriverKey));
        EXPECT_TRUE(platform_test::ActiveDevices().empty());
        EXPECT_EQ(platform_test::LibraryReferences(kTestDriverLibrary), references_);
        EXPECT_EQ(platform_test::LiveAllocations(), allocations_);
        EXPECT_EQ(platform_test::LiveHandles(), handles_);
    }
    TestDriverControl* driver_ = nullptr;
    long references_ = 0;
    long allocations_ = 0;
    long handles_ = 0;
};

TEST_F(ClientDriversTest, AWholeDeviceRegistrationAttachesOncePerDevice) {
    Install(kProduct, USB_NO_INFO);
    const std::vector<DriverCall> installs = driver_->CallsTo("USBInstallDriver");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].text, kTestDriverLibrary);
    EXPECT_EQ(ReadText(kTestDriverKey, u"Dll"), kTestDriverLibrary);

    InterfacesModel reader(kProduct, {USB_SMART_CARD_INTERFACE_CLASS, USB_SMART_CARD_INTERFACE_CLASS});
    InterfacesModel stranger(kProduct + 1, {USB_SMART_CARD_INTERFACE_CLASS});
    USB_HANDLE device = usb_bus::Plug(&reader);
    USB_HANDLE other = usb_bus::Plug(&stranger);
    ASSERT_NE(device, nullptr);
    usb_bus::WaitForAttachWork();
    Install(kProduct, USB_NO_INFO);  // offers every plugged device again
    usb_bus::WaitForAttachWork();

    EXPECT_EQ(AttachedInterfaces(*driver_), std::vector<DWORD>{kWholeDevice}) << "once, and not the stranger";
    const std::vector<DriverCall> attaches = driver_->CallsTo("USBDeviceAttach");
    EXPECT_EQ(attaches[0].text, kTestDriverId);
    EXPECT_NE(attaches[0].thread, GetCurrentThreadId()) << "attach runs on a host-driver thread";
    EXPECT_EQ(driver_->CallsTo("Init")[0].thread, attaches[0].thread) << "activation runs inside the attach";
    EXPECT_EQ(ActiveNames(), std::vector<std::u16string>{u"SCR1:"});

    usb_bus::Unplug(device);
    const std::vector<DriverCall> notifications = driver_->CallsTo("Notification");
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].value, USB_CLOSE_DEVICE);
    EXPECT_EQ(driver_->CallsTo("Deinit").size(), 1u);
    usb_bus::Unplug(other);
    ExpectAllReleased();
}

TEST_F(ClientDriversTest, AnInterfaceClassRegistrationAttachesOncePerMatchingInterface) {
    Install(kProduct, USB_SMART_CARD_INTERFACE_CLASS);
    InterfacesModel reader(kProduct, {USB_SMART_CARD_INTERFACE_CLASS, kOtherClass, USB_SMART_CARD_INTERFACE_CLASS});
    USB_HANDLE device = usb_bus::Plug(&reader);
    ASSERT_NE(device, nullptr);
    usb_bus::WaitForAttachWork();

    EXPECT_EQ(AttachedInterfaces(*driver_), (std::vector<DWORD>{0, 2}));
    EXPECT_EQ(ActiveNames(), (std::vector<std::u16string>{u"SCR1:", u"SCR2:"}));

    usb_bus::Unplug(device);
    EXPECT_EQ(driver_->CallsTo("Notification").size(), 2u);
    EXPECT_EQ(driver_->CallsTo("Deinit").size(), 2u);
    ExpectAllReleased();
}

TEST_F(ClientDriversTest, ARefusedDeviceGoesToTheNextMatchingDriver) {
    // A second, less specific registration of the same library under another identifier, and
    // one whose library does not exist.
    USB_DRIVER_SETTINGS anyProduct = UsbSettings(kVendor, USB_NO_INFO, USB_NO_INFO);
    USB_DRIVER_SETTINGS missing = UsbSettings(kVendor, kProduct, USB_NO_INFO);
    ASSERT_TRUE(RegisterClientDriverID(u"FALLBACK"));
    ASSERT_TRUE(RegisterClientSettings(kTestDriverLibrary, u"FALLBACK", nullptr, &anyProduct));
    ASSERT_TRUE(RegisterClientDriverID(u"MISSING"));
    ASSERT_TRUE(RegisterClientSettings(u"q99zz.dll", u"MISSING", nullptr, &missing));
    Install(kProduct, USB_NO_INFO);

    driver_->acceptAttach = false;
    InterfacesModel reader(kProduct, {USB_SMART_CARD_INTERFACE_CLASS});
    USB_HANDLE device = usb_bus::Plug(&reader);
    usb_bus::WaitForAttachWork();
    std::vector<std::u16string> offeredTo;
    for (const DriverCall& call : driver_->CallsTo("USBDeviceAttach")) {
        offeredTo.push_back(call.text);
    }
    EXPECT_EQ(offeredTo, (std::vector<std::u16string>{u"TESTDRV", u"FALLBACK"}));
    EXPECT_TRUE(platform_test::ActiveDevices().empty());

    usb_bus::Unplug(device);
    EXPECT_TRUE(driver_->CallsTo("Notification").empty());
    EXPECT_TRUE(UnRegisterClientDriverID(u"FALLBACK"));
    EXPECT_TRUE(UnRegisterClientDriverID(u"MISSING"));
    ExpectAllReleased();
}

TEST_F(ClientDriversTest, InstallationFailsForAMissingLibraryOrEntry) {
    EXPECT_FALSE(usb_bus::InstallClientDriver(u"q99zz.dll"));
    EXPECT_FALSE(usb_bus::InstallClientDriver(u"WINSCARD.DLL")) << "no USBInstallDriver";
    EXPECT_FALSE(usb_bus::UnInstallClientDriver(u"WINSCARD.DLL"));
    EXPECT_FALSE(usb_bus::UnInstallClientDriver(kTestDriverLibrary)) << "nothing registered to withdraw";
    EXPECT_EQ(platform_test::LibraryReferences(u"WINSCARD.DLL"), 0);
}

TEST_F(ClientDriversTest, UnplugDuringTheAttachWorkWaitsForIt) {
    Install(kProduct, USB_SMART_CARD_INTERFACE_CLASS);
    for (int round = 0; round < 20; ++round) {
        InterfacesModel reader(kProduct, {USB_SMART_CARD_INTERFACE_CLASS, USB_SMART_CARD_INTERFACE_CLASS});
        USB_HANDLE device = usb_bus::Plug(&reader);
        usb_bus::Unplug(device);  // at once: the attach may or may not have begun
        EXPECT_EQ(driver_->CallsTo("Notification").size(), driver_->CallsTo("USBDeviceAttach").size());
        EXPECT_TRUE(platform_test::ActiveDevices().empty());
    }
    ExpectAllReleased();
}

// A test whose one thread drives its devices asks for the host driver's work on that thread: the
// attach and the activation inside it have ended when Plug returns, and the notification and the
// deactivation inside it when Unplug returns, each on the calling thread.
TEST_F(ClientDriversTest, HostWorkOnTheCallingThreadAttachesAndNotifiesThere) {
    Install(kProduct, USB_NO_INFO);
    usb_bus::SetHostWorkOnCallingThread(true);
    InterfacesModel reader(kProduct, {USB_SMART_CARD_INTERFACE_CLASS});
    USB_HANDLE device = usb_bus::Plug(&reader);
    ASSERT_NE(device, nullptr);
    const std::vector<DriverCall> attaches = driver_->CallsTo("USBDeviceAttach");
    ASSERT_EQ(attaches.size(), 1u) << "attached before Plug returned";
    EXPECT_EQ(attaches[0].thread, GetCurrentThreadId());
    ASSERT_EQ(driver_->CallsTo("Init").size(), 1u);
    EXPECT_EQ(driver_->CallsTo("Init")[0].thread, GetCurrentThreadId());
    EXPECT_EQ(ActiveNames(), std::vector<std::u16string>{u"SCR1:"});

    usb_bus::Unplug(device);
    const std::vector<DriverCall> notifications = driver_->CallsTo("Notification");
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].thread, GetCurrentThreadId());
    EXPECT_EQ(driver_->CallsTo("Deinit").size(), 1u);
    usb_bus::SetHostWorkOnCallingThread(false);
    ExpectAllReleased();
}

// Withdrawing an identifier deletes its settings one key at a time, and each deletion lets a
// matching on another thread read the registrations again: the withdrawal keeps the reading it
// walks, and every one of its keys goes.
TEST(ClientRegistrationThreaded, AnIdentifierWithdrawnWhileDevicesAreMatched) {
    const DWORD kSettingsCount = 48;
    ASSERT_TRUE(RegisterClientDriverID(u"MANY"));
    for (DWORD product = 1; product <= kSettingsCount; ++product) {
        USB_DRIVER_SETTINGS settings = UsbSettings(kVendor, product);
        ASSERT_TRUE(RegisterClientSettings(u"many.dll", u"MANY", nullptr, &settings));
    }
    InterfacesModel model(kProduct, {kOtherClass});
    USB_HANDLE device = usb_bus::Plug(&model);
    ASSERT_NE(device, nullptr);
    std::atomic<bool> withdrawn{false};
    std::thread matcher([&] {
        while (!withdrawn) {
            usb_bus::MatchClients(device);
        }
    });
    EXPECT_TRUE(UnRegisterClientDriverID(u"MANY"));
    withdrawn = true;
    matcher.join();
    for (DWORD product = 1; product <= kSettingsCount; ++product) {
        const std::string path = "Drivers\\USB\\LoadClients\\" + std::to_string(kVendor) + "_" +
                                 std::to_string(product) + "\\Default\\Default\\MANY";
        EXPECT_FALSE(KeyExists(std::u16string(path.begin(), path.end()).c_str())) << path;
    }
    usb_bus::Unplug(device);
    usb_bus::WaitForAttachWork();
}

}  // namespace
