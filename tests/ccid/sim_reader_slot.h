// Slots of a simulated CCID reader wired up the way the USB attach wires them: the reader plugged
// into the emulated bus, its three pipes opened and owned by one CcidDevice, and per slot a
// ReaderContext and CcidSlot in one block, the slot linked to that device with its bulk-in event
// created.
#pragma once

#include <memory>
#include <vector>

#include "byte_strings.h"
#include "ccid_message.h"
#include "ccid_reader.h"
#include "slot.h"

extern const std::vector<BYTE> kTestAtr;

class SimReaderSlots {
public:
    // cards[i] goes into bSlot i before the reader is plugged.
    SimReaderSlots(SimReaderConfig config, const std::vector<std::shared_ptr<SimCard>>& cards);
    ~SimReaderSlots();
    SimReaderSlots(const SimReaderSlots&) = delete;
    SimReaderSlots& operator=(const SimReaderSlots&) = delete;

    // A new slot of the device with the given bSlot.
    CcidSlot* AddSlot(BYTE slotIndex);
    // Unlinks and frees the slot as a device notification does; the last one takes the device.
    LONG RemoveSlot(CcidSlot* slot);
    ReaderContext* Context(size_t index) { return &blocks_[index]->context; }
    size_t SlotCount() const { return blocks_.size(); }

    SimCcidReader reader;
    CcidDevice* device = nullptr;

private:
    struct SlotBlock {
        ReaderContext context;
        CcidSlot slot;
    };
    std::vector<SlotBlock*> blocks_;
};

// A reader config with `slots` slots on its one interface.
SimReaderConfig MultiSlotConfig(unsigned slots);

// What went over the wire, from the reader's records.
std::vector<std::vector<BYTE>> CommandsSent(const SimCcidReader& reader);
std::vector<DWORD> TransferSizes(const SimCcidReader& reader, SimPipe pipe);

// The next answer carries this bStatus and bError.
SimAnswerFault FailedAnswer(BYTE status, BYTE error);
SimTransferFault TransferFault(SimTransferFaultKind kind, DWORD usbError = USB_NO_ERROR, DWORD bytes = 0);

