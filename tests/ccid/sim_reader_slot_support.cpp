// Wiring of CcidSlots to a simulated reader, done as the USB attach does it.
#include "sim_reader_slot.h"

#include <gtest/gtest.h>

#include <algorithm>

// Gives the tests a simulated reader whose device record and slots are put together in attach
// order. The constructor inserts the cards, plugs the reader in, opens the pipes and hands them to
// the device record. AddSlot and RemoveSlot then join slots to that record and take them off
// again, with blocks_ holding the blocks still to be freed. The record goes with its last slot, so
// the destructor removes what is left before it unplugs. The free functions below build
// configurations and faults and filter what the reader recorded.
const std::vector<BYTE> kTestAtr = {0x3B, 0x8E, 0x80, 0x01, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x0C, 0x01};

namespace {

struct DevicePipes {
    USB_PIPE bulkIn = nullptr;
    USB_PIPE bulkOut = nullptr;
    USB_PIPE interrupt = nullptr;
};

// A kind of pipe without an endpoint stays null. The constructor insists on the two bulk pipes but
// passes a null interrupt pipe on.
DevicePipes OpenPipes(USB_HANDLE usbDevice, LPCUSB_FUNCS funcs) {
    DevicePipes pipes;
    LPCUSB_INTERFACE usbInterface = funcs->lpFindInterface(funcs->lpGetDeviceInfo(usbDevice), 0, 0);
    if (usbInterface == nullptr) {
        return pipes;
    }
    for (DWORD i = 0; i < usbInterface->Descriptor.bNumEndpoints; ++i) {
        const USB_ENDPOINT_DESCRIPTOR& endpoint = usbInterface->lpEndpoints[i].Descriptor;
        bool in = (endpoint.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
        BYTE type = endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK;
        // Interrupt is tested before direction: an interrupt endpoint is an IN endpoint too and
        // would otherwise be taken for bulk-in.
        USB_PIPE* target = type == USB_ENDPOINT_TYPE_INTERRUPT ? &pipes.interrupt : in ? &pipes.bulkIn : &pipes.bulkOut;
        *target = funcs->lpOpenPipe(usbDevice, &endpoint);
    }
    return pipes;
}

}  // namespace

SimReaderSlots::SimReaderSlots(SimReaderConfig config, const std::vector<std::shared_ptr<SimCard>>& cards)
    : reader(config) {
    // The position in `cards` is the slot number, and the cards are in place before the plug.
    for (size_t i = 0; i < cards.size(); ++i) {
        reader.InsertCard(static_cast<BYTE>(i), cards[i]);
    }
    USB_HANDLE usbDevice = reader.Plug();
    LPCUSB_FUNCS funcs = usb_bus::Functions();
    DevicePipes pipes = OpenPipes(usbDevice, funcs);
    EXPECT_NE(pipes.bulkIn, nullptr);
    EXPECT_NE(pipes.bulkOut, nullptr);
    device = CcidDeviceCreate(funcs, pipes.bulkIn, pipes.bulkOut, pipes.interrupt);
    EXPECT_NE(device, nullptr);
}

SimReaderSlots::~SimReaderSlots() {
    if (blocks_.empty()) {
        // Without slots no RemoveSlot call below would release the record. After RemoveSlot took
        // the last slot, `device` is already null here.
        CcidDeviceDestroy(device);
    }
    while (!blocks_.empty()) {
        RemoveSlot(&blocks_.back()->slot);
    }
    reader.Unplug();
}

// Returns how many slots the device still has, or -1 with a test failure for a slot that is not in
// blocks_.
LONG SimReaderSlots::RemoveSlot(CcidSlot* slot) {
    auto found = std::find_if(blocks_.begin(), blocks_.end(), [slot](SlotBlock* b) { return &b->slot == slot; });
    if (found == blocks_.end()) {
        ADD_FAILURE() << "not a slot of this reader";
        return -1;
    }
    SlotBlock* block = *found;
    blocks_.erase(found);
    CloseHandle(block->slot.bulkInEvent);
    LONG remaining = CcidDeviceRemoveSlot(&block->slot);
    if (remaining == 0) {
        device = nullptr;
    }
    // Freed last, because the slot handed to CcidDeviceRemoveSlot lies inside this block.
    LocalFree(block);
    return remaining;
}

// The returned pointer points into the block and is valid until RemoveSlot frees it.
CcidSlot* SimReaderSlots::AddSlot(BYTE slotIndex) {
    // Zero-filled, with the context pointing at its slot, as the attach's instance block.
    SlotBlock* block = static_cast<SlotBlock*>(LocalAlloc(LPTR, sizeof(SlotBlock)));
    EXPECT_NE(block, nullptr);
    block->context.slot = &block->slot;
    blocks_.push_back(block);
    block->slot.slotIndex = slotIndex;
    block->slot.bulkInEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    CcidDeviceAddSlot(device, &block->slot);
    return &block->slot;
}

SimReaderConfig MultiSlotConfig(unsigned slots) {
    SimReaderConfig config;
    std::vector<BYTE> indexes;
    for (unsigned i = 0; i < slots; ++i) {
        indexes.push_back(static_cast<BYTE>(i));
    }
    config.slotCount = slots;
    config.interfaces = {SimCcidInterface(0, indexes)};
    // The highest index, not the count: 2 slots give 1. `slots` must be at least 1, since 0 would
    // wrap to 0xFF.
    config.interfaces[0].ccid.bMaxSlotIndex = static_cast<BYTE>(slots - 1);
    return config;
}

std::vector<std::vector<BYTE>> CommandsSent(const SimCcidReader& reader) {
    std::vector<std::vector<BYTE>> commands;
    for (const SimCcidMessage& message : reader.Messages()) {
        if (message.pipe == SimPipe::bulkOut) {
            commands.push_back(message.bytes);
        }
    }
    return commands;
}

// Bytes moved per transfer, in recorded order: three 10-byte messages and a 12-byte one give {10,
// 10, 10, 12}.
std::vector<DWORD> TransferSizes(const SimCcidReader& reader, SimPipe pipe) {
    std::vector<DWORD> sizes;
    for (const SimTransferRecord& transfer : reader.Transfers()) {
        if (transfer.pipe == pipe) {
            sizes.push_back(transfer.moved);
        }
    }
    return sizes;
}

SimAnswerFault FailedAnswer(BYTE status, BYTE error) {
    SimAnswerFault fault;
    fault.status = status;
    fault.error = error;
    return fault;
}

SimTransferFault TransferFault(SimTransferFaultKind kind, DWORD usbError, DWORD bytes) {
    SimTransferFault fault;
    fault.kind = kind;
    fault.usbError = usbError;
    fault.bytes = bytes;
    return fault;
}
