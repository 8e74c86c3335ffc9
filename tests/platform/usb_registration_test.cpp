// USB client registration and the matching of a plugged device against the registered settings.
#include <gtest/gtest.h>

#include "platform_records.h"
#include "platform_test.h"
#include "usb_bus.h"
#include "usb_model_support.h"

namespace {

// Exercises USB client registration and checks which registrations a plugged device matches.
// Registrations come from the register calls or from keys written straight into the registry; a
// local TestDeviceModel is plugged for a handle, and usb_bus::MatchClients is asked what fits.
// MatchedIds reduces the answer to driver identifiers, so one comparison covers both content and
// order. The registry is shared by the tests, so they unregister their identifiers or clear it at
// the end, and a plugged device is unplugged before its model goes out of scope.
std::vector<std::u16string> MatchedIds(USB_HANDLE device) {
    std::vector<std::u16string> ids;
    for (const usb_bus::ClientMatch& match : usb_bus::MatchClients(device)) {
        ids.push_back(match.driverId);
    }
    return ids;
}

TEST(UsbClientRegistration, RegistrationCallsFollowTheIdentifier) {
    USB_DRIVER_SETTINGS settings = UsbSettings(kTestVendor, kTestProduct);
    EXPECT_FALSE(RegisterClientSettings(u"a.dll", u"REG1", nullptr, &settings)) << "identifier first";
    EXPECT_TRUE(RegisterClientDriverID(u"REG1"));
    EXPECT_TRUE(RegisterClientDriverID(u"REG1")) << "a repeated registration is accepted";
    EXPECT_TRUE(RegisterClientSettings(u"a.dll", u"REG1", nullptr, &settings));
    EXPECT_TRUE(RegisterClientSettings(u"a.dll", u"REG1", nullptr, &settings));

    // This record differs from the registered one in its product alone. Removal is refused
    // although REG1 does have settings, so the record selects what is removed, not the identifier
    // by itself.
    USB_DRIVER_SETTINGS other = UsbSettings(kTestVendor, 0x9999);
    EXPECT_FALSE(UnRegisterClientSettings(u"REG1", nullptr, &other)) << "never registered";
    EXPECT_TRUE(UnRegisterClientSettings(u"REG1", nullptr, &settings));
    // The settings and the identifier were each registered twice, yet one removal ends each of
    // them and the second fails: repeated registrations are not counted.
    EXPECT_FALSE(UnRegisterClientSettings(u"REG1", nullptr, &settings));
    EXPECT_TRUE(UnRegisterClientDriverID(u"REG1"));
    EXPECT_FALSE(UnRegisterClientDriverID(u"REG1"));

    USB_DRIVER_SETTINGS shortRecord = settings;
    // dwCount states the size of the record. The structure has ten DWORDs, 40 bytes, so 36 claims
    // a record one field short; the other fields stay valid so that the size is the only reason
    // for refusal.
    shortRecord.dwCount = 36;
    // REG2 has to exist here, otherwise the settings calls below would fail for the missing
    // identifier and prove nothing about their arguments.
    EXPECT_TRUE(RegisterClientDriverID(u"REG2"));
    EXPECT_FALSE(RegisterClientSettings(u"a.dll", u"REG2", nullptr, &shortRecord));
    EXPECT_FALSE(RegisterClientSettings(nullptr, u"REG2", nullptr, &settings));
    EXPECT_FALSE(RegisterClientSettings(u"a.dll", u"REG2", nullptr, nullptr));
    EXPECT_FALSE(RegisterClientDriverID(u""));
    EXPECT_FALSE(RegisterClientDriverID(nullptr));
    EXPECT_TRUE(UnRegisterClientDriverID(u"REG2"));
}

TEST(UsbClientRegistration, DevicesMatchByVendorProductAndInterfaceClass) {
    TestDeviceModel model;
    USB_HANDLE device = usb_bus::Plug(&model);
    ASSERT_NE(device, nullptr);

    struct Registration {
        const char16_t* id;
        USB_DRIVER_SETTINGS settings;
    };
    // Three entries fit the device and two miss it by one field: OTHERPRODUCT has the next product
    // number, OTHERCLASS asks for interface class 0x03. The entries are not listed in the expected
    // result order, so the match has to sort them by how specific they are.
    const std::vector<Registration> registrations = {
        {u"WHOLE", UsbSettings(kTestVendor, kTestProduct)},
        {u"BYCLASS", UsbSettings(kTestVendor, kTestProduct, USB_SMART_CARD_INTERFACE_CLASS)},
        {u"OTHERPRODUCT", UsbSettings(kTestVendor, kTestProduct + 1)},
        {u"OTHERCLASS", UsbSettings(kTestVendor, kTestProduct, 0x03)},
        {u"ANYDEVICE", UsbSettings(USB_NO_INFO, USB_NO_INFO)},
    };
    for (Registration registration : registrations) {
        ASSERT_TRUE(RegisterClientDriverID(registration.id));
        ASSERT_TRUE(RegisterClientSettings(u"x.dll", registration.id, nullptr, &registration.settings));
    }

    // Most specific first: the interface match, then vendor and product, then the wildcard.
    EXPECT_EQ(MatchedIds(device), (std::vector<std::u16string>{u"BYCLASS", u"WHOLE", u"ANYDEVICE"}));
    const std::vector<usb_bus::ClientMatch> matches = usb_bus::MatchClients(device);
    ASSERT_EQ(matches.size(), 3u);
    // A match made through an interface class carries that interface, here number 0. One made by
    // vendor and product leaves the pointer null, because it applies to the device as a whole.
    ASSERT_NE(matches[0].usbInterface, nullptr);
    EXPECT_EQ(matches[0].usbInterface->Descriptor.bInterfaceNumber, 0);
    EXPECT_EQ(matches[1].usbInterface, nullptr);
    EXPECT_EQ(matches[1].libraryName, u"x.dll");

    // Only the identifiers are removed. The empty match afterwards shows that their settings went
    // with them.
    for (Registration registration : registrations) {
        EXPECT_TRUE(UnRegisterClientDriverID(registration.id));
    }
    EXPECT_TRUE(usb_bus::MatchClients(device).empty());
    usb_bus::Unplug(device);
    EXPECT_TRUE(usb_bus::MatchClients(device).empty()) << "an unplugged device matches nothing";
}

// USBD keeps the registrations in the registry as an OS image holds them, so a registration
// written there by the image, without any USBD call, matches a device too.
TEST(UsbClientRegistration, RegistrationsAreTheLoadClientsKeys) {
    // Below this key the levels are vendor and product, device class, interface class and driver
    // identifier, with Default standing for a group that is not specified.
    const std::u16string loadClients = u"Drivers\\USB\\LoadClients\\";
    USB_DRIVER_SETTINGS byClass = UsbSettings(kTestVendor, kTestProduct, USB_SMART_CARD_INTERFACE_CLASS);
    ASSERT_TRUE(RegisterClientDriverID(u"REG3"));
    EXPECT_TRUE(KeyExists(u"Drivers\\USB\\ClientDrivers\\REG3"));
    ASSERT_TRUE(RegisterClientSettings(u"b.dll", u"REG3", nullptr, &byClass));
    // The numbers in the path are decimal: 0x1234 is written 4660, 0x5678 is 22136, and the smart
    // card class 0x0B is 11. The device class was left open, hence the Default in between.
    const std::u16string byClassKey = loadClients + u"4660_22136\\Default\\11\\REG3";
    EXPECT_EQ(ReadText(byClassKey.c_str(), u"DLL"), u"b.dll");
    USB_DRIVER_SETTINGS holed = UsbSettings(USB_NO_INFO, kTestProduct);
    EXPECT_FALSE(RegisterClientSettings(u"b.dll", u"REG3", nullptr, &holed)) << "a product without a vendor has no key";

    TestDeviceModel model;
    USB_HANDLE device = usb_bus::Plug(&model);
    ASSERT_NE(device, nullptr);
    struct Written {
        std::u16string key;
        LPCWSTR library;
    };
    // IMAGE and VENDOR are the only entries that fit. 4660_x and 4660_ have no valid product
    // number after the underscore, NOID sits one level too high, and 22137 is a different product.
    const std::vector<Written> written = {
        {loadClients + u"4660_22136\\Default\\Default\\IMAGE", u"image.dll"},
        {loadClients + u"4660\\Default\\Default\\VENDOR", u"vendor.dll"},
        {loadClients + u"4660_x\\Default\\Default\\BADNAME", u"bad.dll"},
        {loadClients + u"4660_\\Default\\Default\\BADNAME2", u"bad.dll"},
        {loadClients + u"Default\\Default\\NOID", u"bad.dll"},
        {loadClients + u"4660_22137\\Default\\Default\\OTHER", u"other.dll"},
    };
    for (const Written& w : written) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, w.key.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_SUCCESS);
        const std::vector<BYTE> library = TextBytes(w.library);
        // The value is named Dll here but was read as DLL above. Matching still finds image.dll
        // through it, so the case of the value name does not matter.
        ASSERT_EQ(RegSetValueEx(key, u"Dll", 0, REG_SZ, library.data(), DWORD(library.size())), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // With Default at all three levels this key would fit every device, but it names no library,
    // so it must not appear among the matches.
    HKEY noLibrary = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (loadClients + u"Default\\Default\\Default\\NODLL").c_str(), 0,
                             nullptr, 0, 0, nullptr, &noLibrary, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(noLibrary);

    const std::vector<usb_bus::ClientMatch> matches = usb_bus::MatchClients(device);
    // Again the order runs from specific to general: interface class, vendor with product, vendor
    // alone. Stopping here on a difference also protects the indexing of matches below, which was
    // read from the same registrations.
    ASSERT_EQ(MatchedIds(device), (std::vector<std::u16string>{u"REG3", u"IMAGE", u"VENDOR"}));
    EXPECT_EQ(matches[1].libraryName, u"image.dll");
    // The settings of an image entry can come only from its key path: 4660_22136 yields both
    // numbers, a Default level yields USB_NO_INFO, and a bare 4660 leaves the product as
    // USB_NO_INFO.
    EXPECT_EQ(matches[1].settings.dwVendorId, kTestVendor);
    EXPECT_EQ(matches[1].settings.dwProductId, kTestProduct);
    EXPECT_EQ(matches[1].settings.dwInterfaceClass, USB_NO_INFO);
    EXPECT_EQ(matches[0].settings.dwInterfaceClass, USB_SMART_CARD_INTERFACE_CLASS);
    EXPECT_EQ(matches[2].settings.dwProductId, USB_NO_INFO);

    // The identifier takes its settings with it; a registration the image wrote stays.
    EXPECT_TRUE(UnRegisterClientDriverID(u"REG3"));
    EXPECT_FALSE(KeyExists(byClassKey.c_str()));
    EXPECT_FALSE(KeyExists(u"Drivers\\USB\\ClientDrivers\\REG3"));
    EXPECT_EQ(MatchedIds(device), (std::vector<std::u16string>{u"IMAGE", u"VENDOR"}));
    usb_bus::Unplug(device);
    // The hand-written entries belong to no identifier registered in this test, so clearing the
    // registry is what removes them.
    platform_test::ClearRegistry();
}

}  // namespace

// Matching keeps the registrations it read until the registry below LoadClients changes: every
// way of changing it is seen by the next match, however deep the change and whatever wrote it.
TEST(UsbClientRegistration, EveryChangeToTheRegistrationsIsSeenByTheNextMatch) {
    const std::u16string key = u"Drivers\\USB\\LoadClients\\4660_22136\\Default\\Default\\KEPT";
    // Creates the key or opens the existing one, so the same helper serves for a first write and
    // for a rewrite in place. A failed ASSERT inside it leaves only the lambda; the test itself
    // goes on.
    auto writeLibrary = [&](LPCWSTR library) {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &handle, nullptr),
                  ERROR_SUCCESS);
        const std::vector<BYTE> bytes = TextBytes(library);
        ASSERT_EQ(RegSetValueEx(handle, u"DLL", 0, REG_SZ, bytes.data(), DWORD(bytes.size())), ERROR_SUCCESS);
        RegCloseKey(handle);
    };
    // Compares library names instead of identifiers, because the identifier stays KEPT throughout
    // and only the library tells an old reading from a new one.
    auto libraries = [](USB_HANDLE device) {
        std::vector<std::u16string> names;
        for (const usb_bus::ClientMatch& match : usb_bus::MatchClients(device)) {
            names.push_back(match.libraryName);
        }
        return names;
    };
    TestDeviceModel model;
    USB_HANDLE device = usb_bus::Plug(&model);
    ASSERT_NE(device, nullptr);

    writeLibrary(u"first.dll");
    EXPECT_EQ(libraries(device), (std::vector<std::u16string>{u"first.dll"}));
    // A change elsewhere leaves the answer as it was.
    HKEY elsewhere = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\77", 0, nullptr, 0, 0, nullptr, &elsewhere, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(elsewhere);
    EXPECT_EQ(libraries(device), (std::vector<std::u16string>{u"first.dll"}));
    writeLibrary(u"second.dll");  // a value rewritten in place
    EXPECT_EQ(libraries(device), (std::vector<std::u16string>{u"second.dll"}));
    // The key is deleted and later made again under the same path, so a reading remembered by path
    // alone would still answer second.dll.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
    EXPECT_TRUE(libraries(device).empty());
    writeLibrary(u"third.dll");  // the same key made anew
    EXPECT_EQ(libraries(device), (std::vector<std::u16string>{u"third.dll"}));
    // The whole registry replaced, then the same key written again: no earlier reading comes back.
    platform_test::ClearRegistry();
    EXPECT_TRUE(libraries(device).empty());
    writeLibrary(u"fourth.dll");
    EXPECT_EQ(libraries(device), (std::vector<std::u16string>{u"fourth.dll"}));

    usb_bus::Unplug(device);
    platform_test::ClearRegistry();
}
