// The hardware of each reader model that a scenario can plug: its USB identifiers and strings, and
// how its CCID slots sit on its interfaces. One-interface readers report every slot on interface 0;
// the per-interface readers have one CCID interface for each slot.
#pragma once

#include <string>
#include <vector>

#include "ccid_reader.h"

struct ModelSlot {
    BYTE interfaceNumber;
    BYTE slotIndex;
};

struct ReaderModel {
    const char* name;  // the model code in lower case, as the driver library is named
    WORD productId;
    const char16_t* productName;
    bool perInterface;
    std::vector<ModelSlot> slots;
};

// Every model of the build, in the order of its model list.
const std::vector<ReaderModel>& ReaderModels();
// The model of that name, or none.
const ReaderModel* FindReaderModel(const std::string& name);

// The reader as the model's hardware presents itself, with default CCID descriptor values.
SimReaderConfig ReaderModelConfig(const ReaderModel& model);
// The same with `slotCount` slots on its one interface (one-interface models only).
void SetOneInterfaceSlots(SimReaderConfig* config, unsigned slotCount);
