// Registration with the USB host driver: USBInstallDriver and USBUnInstallDriver of the driver
// libraries, called by the host driver's installation step. The host driver answers a withdrawal
// only for what is registered, which shows what the driver registered.
#include <map>

#include <gmock/gmock.h>

#include "driver_fixture.h"
#include "usb_bus.h"
#include "winreg.h"

namespace {

const char16_t kQ30uKey[] = u"Drivers\\USB\\Q30U";
const char16_t kQ30uLibrary[] = u"q30u.dll";
const char16_t kQ30uId[] = u"Q30U";

// The record the model must have registered: vendor and product, every other field "any", and
// for the models with one CCID interface per slot the smart-card interface class.
USB_DRIVER_SETTINGS ExpectedSettings(const ModelCase& model) {
    USB_DRIVER_SETTINGS settings;
    // The size of the record in bytes: ten DWORD fields of 4 bytes, this one included.
    settings.dwCount = 40;
    settings.dwVendorId = READER_USB_VENDOR_ID;
    settings.dwProductId = model.productId;
    settings.dwReleaseNumber = 0xFFFFFFFF;
    settings.dwDeviceClass = 0xFFFFFFFF;
    settings.dwDeviceSubClass = 0xFFFFFFFF;
    settings.dwDeviceProtocol = 0xFFFFFFFF;
    // Follows perInterface, not the number of slots: q30uk asks for 0x0B, while q30uc3 has three
    // slots on one interface and leaves the class open.
    settings.dwInterfaceClass = model.perInterface ? 0x0B : 0xFFFFFFFF;
    settings.dwInterfaceSubClass = 0xFFFFFFFF;
    settings.dwInterfaceProtocol = 0xFFFFFFFF;
    return settings;
}

class RegistrationTest : public HostTest {};

TEST_F(RegistrationTest, InstallOnACleanSystemRegistersAndWritesTheDriverKey) {
    ASSERT_FALSE(KeyExists(kQ30uKey));
    ASSERT_TRUE(usb_bus::InstallClientDriver(kQ30uLibrary));

    DWORD type = REG_NONE;
    EXPECT_EQ(ReadValue(kQ30uKey, u"Dll", &type), TextBytes(kQ30uLibrary));
    EXPECT_EQ(type, REG_SZ);
    const Bytes prefix = ReadValue(kQ30uKey, u"Prefix", &type);
    EXPECT_EQ(prefix, TextBytes(u"SCR"));
    // Three characters and the terminator, at 2 bytes each, make 8.
    EXPECT_EQ(prefix.size(), 8u);
    EXPECT_EQ(type, REG_SZ);

    ASSERT_TRUE(usb_bus::UnInstallClientDriver(kQ30uLibrary));
    EXPECT_FALSE(KeyExists(kQ30uKey));
    // Withdrawing the identifier a second time must fail, which shows that the uninstall already
    // did it.
    EXPECT_FALSE(UnRegisterClientDriverID(kQ30uId)) << "the identifier was withdrawn";
}

TEST_F(RegistrationTest, InstallAgainRepeatsTheRegistrationsAndLeavesAnExistingKeyAlone) {
    ASSERT_TRUE(usb_bus::InstallClientDriver(kQ30uLibrary));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kQ30uKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    // Differs from the path the installation writes, so a second installation that rewrote the
    // value would be noticed.
    const Bytes elsewhere = TextBytes(u"\\Windows\\q30u.dll");
    ASSERT_EQ(RegSetValueEx(key, u"Dll", 0, REG_SZ, elsewhere.data(), static_cast<DWORD>(elsewhere.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);

    EXPECT_TRUE(usb_bus::InstallClientDriver(kQ30uLibrary));
    DWORD type = REG_NONE;
    EXPECT_EQ(ReadValue(kQ30uKey, u"Dll", &type), elsewhere);

    // The uninstall removes the key even though its library value is no longer the one the
    // installation wrote.
    EXPECT_TRUE(usb_bus::UnInstallClientDriver(kQ30uLibrary));
    EXPECT_FALSE(KeyExists(kQ30uKey));
}

TEST_F(RegistrationTest, RefusedWithdrawalKeepsTheIdentifierButDeletesTheKey) {
    ASSERT_TRUE(usb_bus::InstallClientDriver(kQ30uLibrary));
    USB_DRIVER_SETTINGS settings = ExpectedSettings(Model("q30u"));
    // Takes the settings away before the driver does, so that the driver's own withdrawal is the
    // one refused. Its success also shows that the installation had registered exactly this
    // record.
    ASSERT_TRUE(UnRegisterClientSettings(kQ30uId, nullptr, &settings));

    EXPECT_FALSE(usb_bus::UnInstallClientDriver(kQ30uLibrary));
    EXPECT_FALSE(KeyExists(kQ30uKey));
    // Besides proving that the identifier was kept, this call withdraws it, which the failed
    // uninstall did not do.
    EXPECT_TRUE(UnRegisterClientDriverID(kQ30uId)) << "the identifier is still registered";
}

class SettingsRecordTest : public HostTest, public ::testing::WithParamInterface<ModelCase> {};

// Runs install, probe and uninstall for one model. The probe has to take the record out to see it,
// and so has to put it back.
TEST_P(SettingsRecordTest, EveryModelRegistersItsOwnRecordUnderItsModelCode) {
    const ModelCase& model = GetParam();
    const std::u16string library = LibraryName(model.model);
    const std::u16string key = u"Drivers\\USB\\" + model.driverId;
    ASSERT_TRUE(usb_bus::InstallClientDriver(library.c_str()));
    EXPECT_TRUE(KeyExists(key.c_str()));

    // Withdrawn only when registered with exactly these fields.
    USB_DRIVER_SETTINGS settings = ExpectedSettings(model);
    EXPECT_TRUE(UnRegisterClientSettings(model.driverId.c_str(), nullptr, &settings));
    // Restores the same record, because the uninstall below reports failure when its settings are
    // no longer registered.
    ASSERT_TRUE(RegisterClientSettings(library.c_str(), model.driverId.c_str(), nullptr, &settings));

    EXPECT_TRUE(usb_bus::UnInstallClientDriver(library.c_str()));
    EXPECT_FALSE(KeyExists(key.c_str()));
}

INSTANTIATE_TEST_SUITE_P(AllModels, SettingsRecordTest, ::testing::ValuesIn(AllModels()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.model; });

}  // namespace

namespace {

// Needs no fixture, since it reads only the table and touches neither registry nor host driver.
TEST(ModelIdentifiers, EveryModelHasItsOwnProductButQ70uAndQ70usAreOneProduct) {
    // Grouping by product identifier makes a shared one visible as a list with more than one model
    // name.
    std::map<DWORD, std::vector<std::string>> modelsByProduct;
    for (const ModelCase& model : AllModels()) {
        modelsByProduct[model.productId].push_back(model.model);
    }
    for (const auto& [productId, models] : modelsByProduct) {
        if (productId == Q70U_USB_PRODUCT_ID) {
            // These two share a product but not a settings record: q70us asks for interface class
            // 0x0B, q70u for any. The order of the names follows the table and is not checked.
            EXPECT_THAT(models, ::testing::UnorderedElementsAre("q70u", "q70us"));
        } else {
            // A new model that reuses an identifier fails here, and the message names the first
            // model that has it.
            EXPECT_EQ(models.size(), 1u) << models.front() << " shares product 0x" << std::hex << productId;
        }
    }
}

}  // namespace
