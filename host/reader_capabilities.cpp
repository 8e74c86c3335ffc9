// What an instance learns about its reader from the slot record: the vendor attributes from the
// names, and the reader capabilities from the reader's CCID class descriptor.
#include "instances.h"

#include "atr.h"

namespace {

// Little-endian 32-bit fields of the CCID class descriptor.
const DWORD CCID_OFFSET_PROTOCOLS = 6;
const DWORD CCID_OFFSET_DEFAULT_CLOCK = 10;
const DWORD CCID_OFFSET_MAXIMUM_CLOCK = 14;
const DWORD CCID_OFFSET_DATA_RATE = 19;
const DWORD CCID_OFFSET_MAX_DATA_RATE = 23;
const DWORD CCID_OFFSET_MAX_IFSD = 28;
const DWORD CCID_OFFSET_MECHANICAL = 36;

DWORD DescriptorField(const CcidSlot* slot, DWORD offset) {
    const BYTE* field = slot->classDescriptor + offset;
    return static_cast<DWORD>(field[0]) | static_cast<DWORD>(field[1]) << 8 | static_cast<DWORD>(field[2]) << 16 |
           static_cast<DWORD>(field[3]) << 24;
}

// Single-byte copy of a wide name, at most the attribute's 32 bytes, without a terminator.
void SetVendorText(VendorText* attribute, const WCHAR* name) {
    size_t length = wcslen(name);
    if (length > VENDOR_TEXT_SIZE) {
        length = VENDOR_TEXT_SIZE;
    }
    attribute->length = 0;
    if (length == 0) {
        return;
    }
    const int produced = WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(length), attribute->text,
                                             static_cast<int>(VENDOR_TEXT_SIZE), NULL, NULL);
    attribute->length = static_cast<USHORT>(produced);
}

}  // namespace

void SetVendorAttributes(ReaderContext* instance) {
    const CcidSlot* slot = instance->slot;
    SetVendorText(&instance->attrVendorName, slot->vendorName);
    SetVendorText(&instance->attrIfdType, slot->productName);
    instance->ifdVersion = IfdVersion();
    instance->ifdSerialNumber.length = 0;
}

void SetReaderCapabilities(ReaderContext* instance) {
    const CcidSlot* slot = instance->slot;
    ReaderCapabilities& caps = instance->readerCaps;
    caps.supportedProtocols = DescriptorField(slot, CCID_OFFSET_PROTOCOLS);
    caps.readerType = SCARD_READER_TYPE_USB;
    caps.mechanicalCharacteristics = DescriptorField(slot, CCID_OFFSET_MECHANICAL);
    caps.cardState = SCARD_UNKNOWN;
    caps.channelNumber = 0;
    caps.defaultClock = DescriptorField(slot, CCID_OFFSET_DEFAULT_CLOCK);
    caps.maxClock = DescriptorField(slot, CCID_OFFSET_MAXIMUM_CLOCK);
    caps.defaultDataRate = DescriptorField(slot, CCID_OFFSET_DATA_RATE);
    caps.maxDataRate = DescriptorField(slot, CCID_OFFSET_MAX_DATA_RATE);
    caps.maxIfsd = DescriptorField(slot, CCID_OFFSET_MAX_IFSD);
    caps.dataRates.list = builtInDataRates;
    caps.dataRates.count = BUILT_IN_DATA_RATE_COUNT;
}
