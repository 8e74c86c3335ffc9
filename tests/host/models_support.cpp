/*
 * Builds the table of expected reader models and derives simulated hardware from its rows.
 * AllModels fills the table on its first call and Model looks a row up by name, so both hand out
 * references into one shared constant vector. ReaderConfigFor turns the expected slots of a row
 * into CCID interfaces and a slot count. Expectation and simulated reader thus come from the same
 * row, and an edit to a slot index or interface number changes both sides of a comparison.
 */
#include "models.h"

#include <algorithm>
#include <stdexcept>

namespace {

const std::u16string kFour = u"    ";

ExpectedSlot Slot(BYTE interfaceNumber, BYTE slotIndex, std::u16string readerName, bool powerOff, bool tracked) {
    return {interfaceNumber, slotIndex, std::move(readerName), powerOff, tracked};
}

// A one-slot reader: the product name followed by four spaces.
ModelCase OneSlot(const std::string& model, std::u16string driverId, DWORD productId, std::u16string productName) {
    // Built before the return statement, because that statement moves productName away.
    const std::u16string readerName = productName + kFour;
    return {model, std::move(driverId), productId, std::move(productName), false,
            {Slot(0, 0, readerName, true, true)}};
}

// A contactless one-slot reader: "<product> PICC  ".
ModelCase OnePicc(const std::string& model, std::u16string driverId, DWORD productId, std::u16string productName) {
    const std::u16string readerName = productName + u" PICC  ";
    return {model, std::move(driverId), productId, std::move(productName), false,
            {Slot(0, 0, readerName, true, true)}};
}

// The order of the slots within a row matters: the tests take position i as the i-th device and as
// its unit number. The slot index is separate from the position, as in q30uc, whose second slot
// has index 2.
std::vector<ModelCase> BuildModels() {
    const std::u16string q30uk = u"VX30K Dual Reader";
    const std::u16string q30uc = u"VX30U-C Smart Card Reader";
    const std::u16string q30ua1 = u"VX30 1S CL Reader";
    const std::u16string q70us = u"VX70U";
    const std::u16string q40ua1 = u"VX40 1S CL Reader";
    const std::u16string q30uc3 = u"VX30 1S Dual Reader";
    const std::u16string q60ua1 = u"VX60 3S Reader";
    return {
        OneSlot("q30u", u"Q30U", Q30U_USB_PRODUCT_ID, u"VX30U Smart Card Reader"),
        OneSlot("q40ubl", u"Q40UBL", Q40UBL_USB_PRODUCT_ID, u"Orvan VX40 USB FW_Upgrade v100"),
        OneSlot("q30ubl", u"Q30UBL", Q30UBL_USB_PRODUCT_ID, u"Orvan VX80 USB FW_Upgrade v100"),
        {"q30uk", u"Q30UK", Q30UK_USB_PRODUCT_ID, q30uk, true,
         {Slot(0, 0, q30uk + u" PICC  ", true, true), Slot(1, 1, q30uk + u" ICC  ", true, true)}},
        {"q30uc", u"Q30UC", Q30UC_USB_PRODUCT_ID, q30uc, true,
         {Slot(0, 0, q30uc + kFour, true, true), Slot(1, 2, q30uc + u" SAM  ", false, false)}},
        OnePicc("q60u", u"Q60U", Q60U_USB_PRODUCT_ID, u"VX60 Reader"),
        OneSlot("q11", u"Q11", Q11_USB_PRODUCT_ID, u"VX11 ICC Reader"),
        OneSlot("q70u", u"Q70U", Q70U_USB_PRODUCT_ID, u"VX70U"),
        OneSlot("q12", u"Q12", Q12_USB_PRODUCT_ID, u"VX12 ICC Reader"),
        {"q30ua1", u"Q30UA1", Q30UA1_USB_PRODUCT_ID, q30ua1, true,
         {Slot(0, 0, q30ua1 + u" PICC  ", true, true), Slot(1, 1, q30ua1 + u" SAM  ", false, false)}},
        // Both interfaces build the same name: the second, refused it as a duplicate, is told apart
        // by its unit number (SCR2: is unit 1).
        {"q70us", u"Q70US", Q70US_USB_PRODUCT_ID, q70us, true,
         {Slot(0, 0, q70us + kFour, true, true), Slot(1, 1, q70us + kFour + u" 1", true, false)}},
        OneSlot("q10", u"Q10", Q10_USB_PRODUCT_ID, u"VX10 ICC Reader"),
        {"q40ua1", u"Q40UA1", Q40UA1_USB_PRODUCT_ID, q40ua1, true,
         {Slot(0, 0, q40ua1 + u" PICC  ", true, true), Slot(1, 1, q40ua1 + u" SAM  ", false, false)}},
        OneSlot("q60ubl", u"Q60UBL", Q60UBL_USB_PRODUCT_ID, u"VX60US_BL"),
        {"q30uc3", u"Q30UC3", Q30UC3_USB_PRODUCT_ID, q30uc3, false,
         {Slot(0, 0, q30uc3 + u" ICC  ", true, true), Slot(0, 1, q30uc3 + u" PICC  ", true, true),
          Slot(0, 2, q30uc3 + u" SAM  ", false, false)}},
        OneSlot("orvanccid", u"ORVANCCID", ORVANCCID_USB_PRODUCT_ID, u"CCID USB Reader"),
        {"q60ua1", u"Q60UA1", Q60UA1_USB_PRODUCT_ID, q60ua1, false,
         {Slot(0, 0, q60ua1 + u" PICC  ", true, true), Slot(0, 1, q60ua1 + u" SAM 0", false, false),
          Slot(0, 2, q60ua1 + u" SAM 1", false, false), Slot(0, 3, q60ua1 + u" SAM 2", false, false)}},
        OnePicc("q40ua2", u"Q40UA2", Q40UA2_USB_PRODUCT_ID, u"VX40 CL Reader"),
        OnePicc("q30ua2", u"Q30UA2", Q30UA2_USB_PRODUCT_ID, u"VX30 CL Reader"),
    };
}

}  // namespace

// GoogleTest finds this overload by argument-dependent lookup and shows the model's name in its
// messages instead of the raw bytes of the structure.
void PrintTo(const ModelCase& model, std::ostream* out) {
    *out << model.model;
}

const std::vector<ModelCase>& AllModels() {
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so references into it can be kept by callers.
    static const std::vector<ModelCase> models = BuildModels();
    return models;
}

const ModelCase& Model(const std::string& name) {
    for (const ModelCase& model : AllModels()) {
        if (model.model == name) {
            return model;
        }
    }
    // An unknown name throws, so a mistyped model stops the test at the lookup and no caller has
    // to check for a missing row.
    throw std::invalid_argument("no such model: " + name);
}

std::u16string LibraryName(const std::string& model) {
    // Each char is widened on its own, which is correct for ASCII model names only.
    return std::u16string(model.begin(), model.end()) + u".dll";
}

SimReaderConfig ReaderConfigFor(const ModelCase& model) {
    SimReaderConfig config;
    config.vendorId = READER_USB_VENDOR_ID;
    config.productId = static_cast<WORD>(model.productId);
    config.strings = {{1, u"Orvan"}, {2, model.productName}, {3, u"0001"}};
    // The slot count follows from the highest index, not from the number of slots, because indexes
    // may have gaps. For q30uc the indexes 0 and 2 give lastSlot 2 and slotCount 3, although the
    // model lists two slots.
    BYTE lastSlot = 0;
    for (const ExpectedSlot& slot : model.slots) {
        lastSlot = std::max(lastSlot, slot.slotIndex);
    }
    config.slotCount = lastSlot + 1u;
    // Drops whatever interfaces a default configuration holds, so that only those added below
    // remain.
    config.interfaces.clear();
    if (model.perInterface) {
        for (const ExpectedSlot& slot : model.slots) {
            // One interface for one slot: q30uc gets interface 0 with slot 0 and interface 1 with
            // slot 2.
            config.interfaces.push_back(SimCcidInterface(slot.interfaceNumber, {slot.slotIndex}));
        }
    } else {
        std::vector<BYTE> slots;
        for (const ExpectedSlot& slot : model.slots) {
            slots.push_back(slot.slotIndex);
        }
        // All slots share interface 0, so q60ua1 gets a single interface with slots 0, 1, 2 and 3.
        config.interfaces.push_back(SimCcidInterface(0, slots));
    }
    return config;
}
