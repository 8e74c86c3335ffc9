// The reader models' hardware. The USB identifiers are the build settings the driver libraries
// are matched by (profiles/models.cmake).
#include "reader_models.h"

namespace {

constexpr BYTE kManufacturerString = 1;
constexpr BYTE kProductString = 2;
constexpr BYTE kSerialString = 3;
constexpr char16_t kManufacturer[] = u"Orvan";
constexpr char16_t kSerialNumber[] = u"0001";

ReaderModel OneSlot(const char* name, WORD productId, const char16_t* productName) {
    return {name, productId, productName, false, {{0, 0}}};
}

ReaderModel TwoInterfaces(const char* name, WORD productId, const char16_t* productName, BYTE secondSlot) {
    return {name, productId, productName, true, {{0, 0}, {1, secondSlot}}};
}

ReaderModel OneInterface(const char* name, WORD productId, const char16_t* productName, BYTE slotCount) {
    ReaderModel model{name, productId, productName, false, {}};
    for (BYTE slot = 0; slot < slotCount; slot++) {
        model.slots.push_back({0, slot});
    }
    return model;
}

const std::vector<ReaderModel>& Models() {
    static const std::vector<ReaderModel> models = {
        OneSlot("q30u", Q30U_USB_PRODUCT_ID, u"VX30U Smart Card Reader"),
        OneSlot("q40ubl", Q40UBL_USB_PRODUCT_ID, u"Orvan VX40 USB FW_Upgrade v100"),
        OneSlot("q30ubl", Q30UBL_USB_PRODUCT_ID, u"Orvan VX80 USB FW_Upgrade v100"),
        TwoInterfaces("q30uk", Q30UK_USB_PRODUCT_ID, u"VX30K Dual Reader", 1),
        TwoInterfaces("q30uc", Q30UC_USB_PRODUCT_ID, u"VX30U-C Smart Card Reader", 2),
        OneSlot("q60u", Q60U_USB_PRODUCT_ID, u"VX60 Reader"),
        OneSlot("q11", Q11_USB_PRODUCT_ID, u"VX11 ICC Reader"),
        OneSlot("q70u", Q70U_USB_PRODUCT_ID, u"VX70U"),
        OneSlot("q12", Q12_USB_PRODUCT_ID, u"VX12 ICC Reader"),
        TwoInterfaces("q30ua1", Q30UA1_USB_PRODUCT_ID, u"VX30 1S CL Reader", 1),
        TwoInterfaces("q70us", Q70US_USB_PRODUCT_ID, u"VX70U", 1),
        OneSlot("q10", Q10_USB_PRODUCT_ID, u"VX10 ICC Reader"),
        TwoInterfaces("q40ua1", Q40UA1_USB_PRODUCT_ID, u"VX40 1S CL Reader", 1),
        OneSlot("q60ubl", Q60UBL_USB_PRODUCT_ID, u"VX60US_BL"),
        OneInterface("q30uc3", Q30UC3_USB_PRODUCT_ID, u"VX30 1S Dual Reader", 3),
        OneSlot("orvanccid", ORVANCCID_USB_PRODUCT_ID, u"CCID USB Reader"),
        OneInterface("q60ua1", Q60UA1_USB_PRODUCT_ID, u"VX60 3S Reader", 4),
        OneSlot("q40ua2", Q40UA2_USB_PRODUCT_ID, u"VX40 CL Reader"),
        OneSlot("q30ua2", Q30UA2_USB_PRODUCT_ID, u"VX30 CL Reader"),
    };
    return models;
}

}  // namespace

const ReaderModel* FindReaderModel(const std::string& name) {
    for (const ReaderModel& model : Models()) {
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
