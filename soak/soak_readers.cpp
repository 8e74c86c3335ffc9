/*
 * Builds the simulated CCID readers of a soak, installs and removes the client drivers for their
 * models, and plugs and unplugs them. Each reader is made unplugged, with a card already in every
 * slot, so a later plug finds the cards in place. Plugging and unplugging both wait for the attach
 * work to finish before the reader's device list and plugged flag change. The functions take no
 * lock themselves and rely on the caller for that.
 */
#include "soak_readers.h"

#include <set>

#include "platform_test.h"
#include "reader_models.h"
#include "tpdu_slot_protocol.h"
#include "usb_bus.h"

namespace {

// Widens the name one char at a time, which is right for ASCII names only: "q30u" becomes
// u"q30u.dll".
std::u16string LibraryName(const std::string& model) {
    return std::u16string(model.begin(), model.end()) + u".dll";
}

std::unique_ptr<SoakReader> Reader(const std::string& model, DWORD level, bool t0Cards) {
    auto reader = std::make_unique<SoakReader>();
    reader->model = model;
    reader->level = level;
    reader->t0Cards = t0Cards;
    SimReaderConfig config = ReaderModelConfig(*FindReaderModel(model));
    for (SimInterface& usbInterface : config.interfaces) {
        // Bits 16 to 18 hold the exchange level in a CCID descriptor. They are cleared first,
        // because setting the new level on top of the model's own could leave two levels
        // announced.
        usbInterface.ccid.dwFeatures = (usbInterface.ccid.dwFeatures & ~0x00070000u) | level;
        // The length includes the 10-byte CCID message header, so 271 leaves 261 bytes of data and
        // 65546 leaves 65536.
        usbInterface.ccid.dwMaxCCIDMessageLength = level == kSimLevelExtendedApdu ? 65546 : 271;
    }
    reader->sim = std::make_unique<SimCcidReader>(config);
    // A soak's record would grow without end; the latest messages explain a wrong answer.
    reader->sim->SetRecordLimit(kReportedMessages);
    // Works from the edited descriptors, so a slot's protocol is chosen from the level set above
    // and not from the model's original one.
    for (const SimInterface& usbInterface : config.interfaces) {
        for (BYTE slot : usbInterface.slots) {
            reader->sim->SetSlotProtocol(slot, SlotProtocolFor(usbInterface.ccid));
        }
    }
    for (unsigned slot = 0; slot < config.slotCount; ++slot) {
        reader->sim->InsertCard(static_cast<BYTE>(slot), SoakCard(t0Cards, false));
    }
    return reader;
}

// The set drops repeated models: the four readers of MakeSoakReaders share three, as "q30u"
// appears twice, so its driver is installed and removed once.
std::set<std::string> ModelsOf(const std::vector<std::unique_ptr<SoakReader>>& readers) {
    std::set<std::string> models;
    for (const auto& reader : readers) {
        models.insert(reader->model);
    }
    return models;
}

}  // namespace

std::shared_ptr<SimIsoCard> SoakCard(bool t0, bool mute) {
    SimIsoCardConfig config;
    config.atr = t0 ? SimT0CardAtr() : SimT1CardAtr();
    config.mute = mute;
    return std::make_shared<SimIsoCard>(config);
}

std::vector<std::unique_ptr<SoakReader>> MakeSoakReaders() {
    std::vector<std::unique_ptr<SoakReader>> readers;
    readers.push_back(Reader("q30u", kSimLevelTpdu, false));
    readers.push_back(Reader("q30u", kSimLevelShortApdu, false));
    readers.push_back(Reader("q60ua1", kSimLevelExtendedApdu, false));
    readers.push_back(Reader("q30uk", kSimLevelTpdu, true));
    return readers;
}

void InstallSoakDrivers(const std::vector<std::unique_ptr<SoakReader>>& readers) {
    for (const std::string& model : ModelsOf(readers)) {
        usb_bus::InstallClientDriver(LibraryName(model).c_str());
    }
}

void UninstallSoakDrivers(const std::vector<std::unique_ptr<SoakReader>>& readers) {
    for (const std::string& model : ModelsOf(readers)) {
        usb_bus::UnInstallClientDriver(LibraryName(model).c_str());
    }
}

// Finds the reader's devices by comparing the active ones before and after the plug. The first
// listing must come before Plug and the second after the wait, or new names would be missed. No
// other reader may attach in between, since its devices would be taken for this one's. The names
// keep the order in which ActiveDevices lists them.
void PlugSoakReader(SoakReader& reader) {
    std::vector<std::u16string> before;
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        before.push_back(device.name);
    }
    reader.sim->Plug();
    usb_bus::WaitForAttachWork();
    reader.devices.clear();
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        bool old = false;
        for (const std::u16string& name : before) {
            old = old || name == device.name;
        }
        if (!old) {
            reader.devices.push_back(device.name);
        }
    }
    reader.plugged = true;
}

void UnplugSoakReader(SoakReader& reader) {
    reader.sim->Unplug();
    usb_bus::WaitForAttachWork();
    reader.devices.clear();
    reader.plugged = false;
}
