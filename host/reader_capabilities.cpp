// What an instance learns about its reader: the vendor attributes from the names in its record,
// and the reader capabilities from the reader's decoded CCID class descriptor.
#include "instances.h"

#include "atr.h"

namespace {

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
    const InstanceRecord* record = InstanceRecordOf(instance);
    SetVendorText(&instance->attrVendorName, record->vendorName);
    SetVendorText(&instance->attrIfdType, record->productName);
    instance->ifdVersion = IfdVersion();
    instance->ifdSerialNumber.length = 0;
}

void SetReaderCapabilities(ReaderContext* instance) {
    const CcidClassDescriptor& descriptor = instance->slot->descriptor;
    ReaderCapabilities& caps = instance->readerCaps;
    caps.supportedProtocols = descriptor.protocols;
    caps.readerType = SCARD_READER_TYPE_USB;
    caps.mechanicalCharacteristics = descriptor.mechanical;
    caps.cardState = SCARD_UNKNOWN;
    caps.channelNumber = 0;
    caps.defaultClock = descriptor.defaultClock;
    caps.maxClock = descriptor.maximumClock;
    caps.defaultDataRate = descriptor.dataRate;
    caps.maxDataRate = descriptor.maxDataRate;
    caps.maxIfsd = descriptor.maxIfsd;
    caps.dataRates.list = builtInDataRates;
    caps.dataRates.count = BUILT_IN_DATA_RATE_COUNT;
}
