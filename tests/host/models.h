// What each reader model must look like once attached, written down independently of the driver's
// profiles: the slots one reader gets, their CCID slot indexes and the interface that carries them,
// their PC/SC names, whether their instance creation powers the card off, and which slots are
// tracked. Also the simulated reader that stands for the model's hardware.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ccid_reader.h"

struct ExpectedSlot {
    BYTE interfaceNumber;
    BYTE slotIndex;
    std::u16string readerName;
    bool powerOffAtInit;
    bool tracked;
};

struct ModelCase {
    std::string model;  // the library's base name, "q30u"
    std::u16string driverId;
    DWORD productId;
    std::u16string productName;
    bool perInterface;  // one CCID interface per slot, matched on the smart-card interface class
    std::vector<ExpectedSlot> slots;
};

void PrintTo(const ModelCase& model, std::ostream* out);

const std::vector<ModelCase>& AllModels();
const ModelCase& Model(const std::string& name);

// "q30u" -> u"q30u.dll".
std::u16string LibraryName(const std::string& model);

// A reader of the model: its identifiers and strings, and one CCID interface per slot or one
// interface for all, as the model's hardware has it.
SimReaderConfig ReaderConfigFor(const ModelCase& model);
