// The Platform Builder files the build writes for every driver, used as an integrator uses them:
// each model's .reg holds exactly the keys that installing the driver creates, and a device
// booted from it (no USBInstallDriver call) attaches the model's reader, whose card PC/SC sees.
#include "platform/winscard/manager/pcsc_beside_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform_records.h"
#include "platform_test.h"
#include "reader_models.h"
#include "scenario_boot_fixture.h"

using ceplatform::kPcscCardSpecific;
using ceplatform::kPcscProtocolsCarried;

namespace {

// Boots a simulated device from each model's generated registry file and follows the reader up to
// PC/SC. A table of expected values is first compared with the scenario's own model table, then
// drives one parameterized test per model: import the .reg file, plug the reader, compare the
// registry keys, connect to the card by reader name and read the .bib entry. The registry is
// shared state, so the fixture empties it around each test. A last test feeds in a malformed file
// and expects nothing to be imported.
constexpr DWORD kSmartCardClass = 0x0B;
// Marks a model whose registration names no interface class; its settings key then has Default at
// that level instead of a number.
constexpr DWORD kNoClass = 0xFFFFFFFF;

// One row of expectations. The model name is also the stem of the image files and of the driver
// library, while code is the identifier that names the driver's registry keys. A wrong value here
// fails the comparison with the scenario's table or the boot test.
struct ModelImage {
    const char* model;
    const char16_t* code;
    DWORD productId;
    DWORD interfaceClass;
    const char* firstReader;  // the PC/SC name of the reader's slot 0
    const char* interfaces;   // the hardware's CCID interfaces, "number:bSlot,bSlot ..."
};

// Each model's identifiers, reader name and hardware, written here from what its driver serves.
const ModelImage kModels[] = {
    {"q30u", u"Q30U", Q30U_USB_PRODUCT_ID, kNoClass, "VX30U Smart Card Reader    ", "0:0"},
    {"q40ubl", u"Q40UBL", Q40UBL_USB_PRODUCT_ID, kNoClass, "Orvan VX40 USB FW_Upgrade v100    ", "0:0"},
    {"q30ubl", u"Q30UBL", Q30UBL_USB_PRODUCT_ID, kNoClass, "Orvan VX80 USB FW_Upgrade v100    ", "0:0"},
    {"q30uk", u"Q30UK", Q30UK_USB_PRODUCT_ID, kSmartCardClass, "VX30K Dual Reader PICC  ", "0:0 1:1"},
    {"q30uc", u"Q30UC", Q30UC_USB_PRODUCT_ID, kSmartCardClass, "VX30U-C Smart Card Reader    ", "0:0 1:2"},
    {"q60u", u"Q60U", Q60U_USB_PRODUCT_ID, kNoClass, "VX60 Reader PICC  ", "0:0"},
    {"q11", u"Q11", Q11_USB_PRODUCT_ID, kNoClass, "VX11 ICC Reader    ", "0:0"},
    {"q70u", u"Q70U", Q70U_USB_PRODUCT_ID, kNoClass, "VX70U    ", "0:0"},
    {"q12", u"Q12", Q12_USB_PRODUCT_ID, kNoClass, "VX12 ICC Reader    ", "0:0"},
    {"q30ua1", u"Q30UA1", Q30UA1_USB_PRODUCT_ID, kSmartCardClass, "VX30 1S CL Reader PICC  ", "0:0 1:1"},
    {"q70us", u"Q70US", Q70US_USB_PRODUCT_ID, kSmartCardClass, "VX70U    ", "0:0 1:1"},
    {"q10", u"Q10", Q10_USB_PRODUCT_ID, kNoClass, "VX10 ICC Reader    ", "0:0"},
    {"q40ua1", u"Q40UA1", Q40UA1_USB_PRODUCT_ID, kSmartCardClass, "VX40 1S CL Reader PICC  ", "0:0 1:1"},
    {"q60ubl", u"Q60UBL", Q60UBL_USB_PRODUCT_ID, kNoClass, "VX60US_BL    ", "0:0"},
    {"q30uc3", u"Q30UC3", Q30UC3_USB_PRODUCT_ID, kNoClass, "VX30 1S Dual Reader ICC  ", "0:0,1,2"},
    {"orvanccid", u"ORVANCCID", ORVANCCID_USB_PRODUCT_ID, kNoClass, "CCID USB Reader    ", "0:0"},
    {"q60ua1", u"Q60UA1", Q60UA1_USB_PRODUCT_ID, kNoClass, "VX60 3S Reader PICC  ", "0:0,1,2,3"},
    {"q40ua2", u"Q40UA2", Q40UA2_USB_PRODUCT_ID, kNoClass, "VX40 CL Reader PICC  ", "0:0"},
    {"q30ua2", u"Q30UA2", Q30UA2_USB_PRODUCT_ID, kNoClass, "VX30 CL Reader PICC  ", "0:0"},
};

// The hardware a scenario plugs for the model, as `interfaces` writes it.
std::string InterfacesOf(const ReaderModel& model) {
    std::string text;
    // Interfaces are separated by blanks and slots by commas, in the order of the configuration:
    // interface 0 with slots 0, 1 and 2 gives "0:0,1,2", and two interfaces with one slot each
    // give for example "0:0 1:1".
    for (const SimInterface& usbInterface : ReaderModelConfig(model).interfaces) {
        text += (text.empty() ? "" : " ") + std::to_string(usbInterface.interfaceNumber) + ":";
        for (size_t i = 0; i < usbInterface.slots.size(); ++i) {
            text += (i == 0 ? "" : ",") + std::to_string(usbInterface.slots[i]);
        }
    }
    return text;
}

// The scenario's reader models are generated from the build's model list and the drivers'
// profiles: each model of the list is there once, in its order, with the hardware this file
// expects of it.
TEST(ReaderModelTable, HoldsEveryModelOfTheBuildWithItsHardware) {
    std::vector<std::string> build;
    std::istringstream list(BUILD_MODEL_LIST);
    for (std::string name; list >> name;) {
        build.push_back(name);
    }
    std::vector<std::string> table;
    for (const ReaderModel& model : ReaderModels()) {
        table.push_back(model.name);
    }
    // Comparing whole lists catches a missing, repeated or reordered model at once.
    EXPECT_EQ(table, build);
    // The loop below walks only the expectations, so a model added to the build without a row in
    // kModels would go unnoticed without this count.
    ASSERT_EQ(table.size(), std::size(kModels));
    for (const ModelImage& expected : kModels) {
        const ReaderModel* model = FindReaderModel(expected.model);
        ASSERT_NE(model, nullptr) << expected.model;
        EXPECT_EQ(model->productId, expected.productId) << expected.model;
        const std::u16string product = model->productName;
        // rfind with position 0 can match only at the start, so it returns 0 exactly when the
        // reader name begins with the product name. The added blank ends the product name: "VX1"
        // would not pass for "VX11 ICC Reader".
        EXPECT_EQ(std::string(expected.firstReader).rfind(std::string(product.begin(), product.end()) + " ", 0), 0u)
            << expected.model << ": the reader name starts with the product name";
        EXPECT_EQ(InterfacesOf(*model), expected.interfaces) << expected.model;
    }
}

// Names the case by its model in the test list.
void PrintTo(const ModelImage& model, std::ostream* out) {
    *out << model.model;
}

std::string ImageFile(const ModelImage& model, const char* ending) {
    return std::string(IMAGE_FOLDER) + "/" + model.model + ending;
}

// Widens each char by itself without decoding, so it fits only ASCII text such as the model names
// and decimal numbers used here.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Every key of the registry that has no subkeys, as a path.
std::set<std::u16string> LeafKeys(const std::u16string& path = u"") {
    // Walks depth first from the given path. The empty path is the root, which is never reported
    // itself, so an empty registry gives an empty set; children of the root are used without a
    // leading backslash.
    std::set<std::u16string> leaves;
    const std::vector<std::u16string> children = platform_test::RegistrySubKeys(path.c_str());
    if (children.empty() && !path.empty()) {
        leaves.insert(path);
    }
    for (const std::u16string& child : children) {
        const std::set<std::u16string> below = LeafKeys(path.empty() ? child : path + u"\\" + child);
        leaves.insert(below.begin(), below.end());
    }
    return leaves;
}

std::vector<std::string> ReaderNames(SCARDCONTEXT context) {
    char names[1024] = {};
    PCSC_DWORD length = sizeof names;
    std::vector<std::string> list;
    // A failed call, including a list too long for the buffer, yields an empty list, and the
    // caller's search for its reader then fails.
    if (SCardListReadersA(context, nullptr, names, &length) != SCARD_S_SUCCESS) {
        return list;
    }
    // The names lie one after another, each with its terminator, and an empty name ends the list.
    // Adding the length and 1 steps over the terminator: from AB to the name that starts 3 bytes
    // later.
    for (const char* name = names; *name != 0; name += std::char_traits<char>::length(name) + 1) {
        list.push_back(name);
    }
    return list;
}

// A registry that holds only what the test imports.
class ModelImages : public ScenarioBoot, public ::testing::WithParamInterface<ModelImage> {
protected:
    void SetUp() override {
        ScenarioBoot::SetUp();
        // Cleared after the base set-up, so that keys which that step may write are not counted
        // among the imported ones.
        platform_test::ClearRegistry();
    }
    void TearDown() override {
        ScenarioBoot::TearDown();
        platform_test::ClearRegistry();
    }
};

TEST_P(ModelImages, TheRegistryFileHoldsTheInstalledKeysAndBootsTheReader) {
    const ModelImage& model = GetParam();
    const std::u16string library = Wide(std::string(model.model) + ".dll");
    const std::u16string driverKey = std::u16string(u"Drivers\\USB\\") + model.code;
    // The class appears in the path as a decimal number, so 0x0B becomes 11. The settings key of
    // q30uk therefore ends in Default\11\Q30UK and that of q30u in Default\Default\Q30U.
    const std::u16string interfaceGroup =
        model.interfaceClass == kNoClass ? u"Default" : Wide(std::to_string(model.interfaceClass));
    const std::u16string settingsKey = u"Drivers\\USB\\LoadClients\\" + Wide(std::to_string(READER_USB_VENDOR_ID)) +
                                       u"_" + Wide(std::to_string(model.productId)) + u"\\Default\\" +
                                       interfaceGroup + u"\\" + model.code;

    // The order of the commands matters: the registry file comes before the plug, because the
    // driver for a plugged device is found through the registrations present at that moment. The
    // card is already in the reader when it is plugged.
    ASSERT_TRUE(Boot("registry " + ImageFile(model, ".reg") +
                     "\nreader r1 " + model.model + "\ncard c1\ninsert c1 r1\nplug r1\n"));
    // The streamed operand is evaluated only when the check fails, and then there is a first
    // message to index.
    EXPECT_TRUE(messages_.empty()) << messages_[0];

    // The keys that installing the driver creates, and nothing else.
    const std::set<std::u16string> installed = {
        driverKey, std::u16string(u"Drivers\\USB\\ClientDrivers\\") + model.code, settingsKey};
    std::set<std::u16string> keys = LeafKeys();
    const std::u16string active = u"Drivers\\Active\\";  // the device manager's keys of the attached slots
    // Attaching the reader adds keys of its own, which the file does not hold, so they are taken
    // out before the comparison. erase returns the following element, which keeps the iterator
    // valid while the set shrinks.
    for (auto key = keys.begin(); key != keys.end();) {
        key = key->compare(0, active.size(), active) == 0 ? keys.erase(key) : std::next(key);
    }
    EXPECT_EQ(keys, installed);
    EXPECT_EQ(ReadText(driverKey.c_str(), u"Dll"), library);
    EXPECT_EQ(ReadText(driverKey.c_str(), u"Prefix"), u"SCR");
    EXPECT_EQ(ReadText(settingsKey.c_str(), u"DLL"), library);

    // The reader came up through the image's registry alone, and PC/SC reaches its card.
    SCARDCONTEXT context = 0;
    // Failures from here on stop the test where a later call needs the handle or value obtained.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    const std::vector<std::string> readers = ReaderNames(context);
    EXPECT_NE(std::find(readers.begin(), readers.end(), model.firstReader), readers.end()) << readers.size();
    SCARDHANDLE card = 0;
    PCSC_DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, model.firstReader, SCARD_SHARE_SHARED, kPcscProtocolsCarried, &card, &protocol),
              SCARD_S_SUCCESS);
    BYTE atr[MAX_ATR_SIZE] = {};
    PCSC_DWORD atrLength = sizeof atr;
    PCSC_DWORD state = 0;
    ASSERT_EQ(SCardStatusA(card, nullptr, nullptr, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    // The answer to reset must be the simulated card's own, which shows that PC/SC reached the
    // card and not just the reader.
    EXPECT_EQ(std::vector<BYTE>(atr, atr + atrLength), SimIsoCardConfig().atr);
    // The state may carry several bits together, so only the ones of interest are masked and
    // compared.
    EXPECT_EQ(state & kPcscCardSpecific, kPcscCardSpecific);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);

    std::ifstream bib(ImageFile(model, ".bib"));
    const std::string modules((std::istreambuf_iterator<char>(bib)), std::istreambuf_iterator<char>());
    // When the section is absent, find returns npos and substr would throw on it. Limiting the
    // position to the size gives empty text instead, and the checks below fail normally.
    std::istringstream entry(modules.substr(std::min(modules.find("MODULES\r\n"), modules.size())));
    std::string section, name, path, memory, flags;
    // Reading by words skips blanks and line ends alike, so the heading and the first module line
    // under it fill the five strings in order.
    entry >> section >> name >> path >> memory >> flags;
    EXPECT_EQ(section, "MODULES");
    EXPECT_EQ(Wide(name), library);
    EXPECT_EQ(path, "$(_FLATRELEASEDIR)\\" + std::string(model.model) + ".dll");
    EXPECT_EQ(memory, "NK");
    EXPECT_EQ(flags, "SHK");
}

// The model name becomes the test's suffix; gtest accepts only letters, digits and underscores
// there, which a new model name must respect.
INSTANTIATE_TEST_SUITE_P(EveryModel, ModelImages, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<ModelImage>& info) { return std::string(info.param.model); });

// Uses the fixture for its emptied registry only. It is not parameterized, so GetParam must not be
// called here.
TEST_F(ModelImages, AMalformedRegistryFileFailsTheBootAndImportsNothing) {
    const std::string path = ::testing::TempDir() + "bad-image.reg";
    std::ofstream(path) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Drivers\\USB\\Q30U]\n\"Dll\"=\"q30u.dll\"\n\"Prefix\"=sz:SCR\n";
    EXPECT_FALSE(Boot("reader r1 q30u\nregistry " + path + "\nplug r1\n"));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "t.txt:2: registry file not imported: " + path + ":4: unknown value type 'sz'");
    EXPECT_TRUE(platform_test::RegistrySubKeys(u"").empty());
}

}  // namespace
