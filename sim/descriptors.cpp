// Descriptor values of the simulated CCID reader.
#include "ccid_reader.h"

namespace {

// Builds the USB side of a simulated CCID interface: its endpoint list, its slots and the byte
// image of its class descriptor. Multi-byte fields go out low byte first, as USB requires. The
// endpoint addresses here belong to interface 0, and higher interfaces are shifted up from them.
constexpr BYTE kBulkOutBase = 0x01;
constexpr BYTE kBulkInBase = 0x82;
constexpr BYTE kInterruptInBase = 0x83;
constexpr BYTE kEndpointsPerInterface = 3;
constexpr WORD kBulkPacketSize = 64;
constexpr WORD kInterruptPacketSize = 8;
constexpr BYTE kInterruptInterval = 16;

void PutByte(std::vector<BYTE>* out, BYTE value) {
    out->push_back(value);
}

void PutWord(std::vector<BYTE>* out, WORD value) {
    out->push_back(static_cast<BYTE>(value));
    out->push_back(static_cast<BYTE>(value >> 8));
}

void PutDword(std::vector<BYTE>* out, DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<BYTE>(value >> shift));
    }
}

}  // namespace

std::vector<BYTE> SimCcidClassDescriptor::Bytes() const {
    // Only a reservation, so a wrong value would cost a reallocation and nothing else; the length
    // the host reads is the bLength field.
    constexpr size_t kLength = 54;  // the CCID class descriptor's fields, as written below
    std::vector<BYTE> out;
    out.reserve(kLength);
    PutByte(&out, bLength);
    PutByte(&out, bDescriptorType);
    PutWord(&out, bcdCCID);
    PutByte(&out, bMaxSlotIndex);
    PutByte(&out, bVoltageSupport);
    PutDword(&out, dwProtocols);
    PutDword(&out, dwDefaultClock);
    PutDword(&out, dwMaximumClock);
    PutByte(&out, bNumClockSupported);
    PutDword(&out, dwDataRate);
    PutDword(&out, dwMaxDataRate);
    PutByte(&out, bNumDataRatesSupported);
    PutDword(&out, dwMaxIFSD);
    PutDword(&out, dwSynchProtocols);
    PutDword(&out, dwMechanical);
    PutDword(&out, dwFeatures);
    PutDword(&out, dwMaxCCIDMessageLength);
    PutByte(&out, bClassGetResponse);
    PutByte(&out, bClassEnvelope);
    PutWord(&out, wLcdLayout);
    PutByte(&out, bPINSupport);
    PutByte(&out, bMaxCCIDBusySlots);
    return out;
}

SimInterface SimCcidInterface(BYTE interfaceNumber, std::vector<BYTE> slots) {
    SimInterface result;
    result.interfaceNumber = interfaceNumber;
    // Interface 1 gets step 3, hence endpoints 04, 85 and 86. The endpoint number has four bits,
    // so interface numbers must stay within 0 to 4.
    const BYTE step = static_cast<BYTE>(interfaceNumber * kEndpointsPerInterface);
    result.endpoints = {
        {static_cast<BYTE>(kBulkOutBase + step), USB_ENDPOINT_TYPE_BULK, kBulkPacketSize, 0},
        {static_cast<BYTE>(kBulkInBase + step), USB_ENDPOINT_TYPE_BULK, kBulkPacketSize, 0},
        {static_cast<BYTE>(kInterruptInBase + step), USB_ENDPOINT_TYPE_INTERRUPT, kInterruptPacketSize,
         kInterruptInterval},
    };
    // The highest slot number, not a count: slots 0 and 2 give 2, and an empty list gives 0.
    BYTE maxSlot = 0;
    for (BYTE slot : slots) {
        maxSlot = slot > maxSlot ? slot : maxSlot;
    }
    result.ccid.bMaxSlotIndex = maxSlot;
    // Moved last because the loop above still reads the list.
    result.slots = std::move(slots);
    return result;
}
