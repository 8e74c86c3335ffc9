// The reader models' hardware, read from the drivers' profiles, so that every model of the build
// is here with the identifiers, product name and slots its driver is built for.
#include "reader_models.h"

#include "model_profiles.h"

namespace {

constexpr BYTE kManufacturerString = 1;
constexpr BYTE kProductString = 2;
constexpr BYTE kSerialString = 3;
constexpr char16_t kManufacturer[] = u"Orvan";
constexpr char16_t kSerialNumber[] = u"0001";

// A model's hardware as its driver's profile expects it: the profile's identifiers and product
// name, and its slots on one interface (slots chosen by count) or one interface per slot, the
// first numbered 0 (slots chosen by interface).
ReaderModel ModelOf(const NamedProfile& named) {
    const ModelProfile& profile = *named.profile;
    ReaderModel model{named.name, static_cast<WORD>(profile.usbProductId), profile.productName,
                      profile.slotSelection == SlotSelection::byInterface, {}};
    for (DWORD i = 0; i < profile.slotCount; ++i) {
        const BYTE interfaceNumber = model.perInterface ? static_cast<BYTE>(i) : 0;
        model.slots.push_back({interfaceNumber, profile.slots[i].slotIndex});
    }
    return model;
}

}  // namespace

const std::vector<ReaderModel>& ReaderModels() {
    static const std::vector<ReaderModel> models = [] {
        std::vector<ReaderModel> all;
        for (size_t i = 0; i < modelProfileCount; ++i) {
            all.push_back(ModelOf(modelProfiles[i]));
        }
        return all;
    }();
    return models;
}

const ReaderModel* FindReaderModel(const std::string& name) {
    for (const ReaderModel& model : ReaderModels()) {
        if (name == model.name) {
            return &model;
        }
    }
    return nullptr;
}

SimReaderConfig ReaderModelConfig(const ReaderModel& model) {
    SimReaderConfig config;
    config.vendorId = READER_USB_VENDOR_ID;
    config.productId = model.productId;
    config.strings = {{kManufacturerString, kManufacturer},
                      {kProductString, model.productName},
                      {kSerialString, kSerialNumber}};
    config.interfaces.clear();
    BYTE lastSlot = 0;
    std::vector<BYTE> sharedSlots;
    for (const ModelSlot& slot : model.slots) {
        lastSlot = slot.slotIndex > lastSlot ? slot.slotIndex : lastSlot;
        if (model.perInterface) {
            config.interfaces.push_back(SimCcidInterface(slot.interfaceNumber, {slot.slotIndex}));
        } else {
            sharedSlots.push_back(slot.slotIndex);
        }
    }
    if (!model.perInterface) {
        config.interfaces.push_back(SimCcidInterface(0, sharedSlots));
    }
    config.slotCount = lastSlot + 1u;
    return config;
}

void SetOneInterfaceSlots(SimReaderConfig* config, unsigned slotCount) {
    SimInterface& only = config->interfaces[0];
    only.slots.clear();
    for (unsigned slot = 0; slot < slotCount; slot++) {
        only.slots.push_back(static_cast<BYTE>(slot));
    }
    only.ccid.bMaxSlotIndex = static_cast<BYTE>(slotCount - 1);
    config->slotCount = slotCount;
}
