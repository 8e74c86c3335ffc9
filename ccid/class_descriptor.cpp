// Decoding of the CCID class descriptor: its little-endian 32-bit fields at their offsets.
#include "class_descriptor.h"

#include <ntstatus.h>

#include "byte_order.h"

namespace {

const DWORD OFFSET_LENGTH = 0;
const DWORD OFFSET_DESCRIPTOR_TYPE = 1;
const DWORD OFFSET_PROTOCOLS = 6;
const DWORD OFFSET_DEFAULT_CLOCK = 10;
const DWORD OFFSET_MAXIMUM_CLOCK = 14;
const DWORD OFFSET_DATA_RATE = 19;
const DWORD OFFSET_MAX_DATA_RATE = 23;
const DWORD OFFSET_MAX_IFSD = 28;
const DWORD OFFSET_MECHANICAL = 36;
const DWORD OFFSET_FEATURES = 40;
const DWORD OFFSET_MAX_MESSAGE_LENGTH = 44;

// The longest message any exchange needs: the 10-byte header and the longest extended command
// APDU (4 header bytes, 3 bytes of Lc, 65535 data bytes, 3 bytes of Le). A reader that declares
// more is taken at this length, so that no buffer is sized by a larger declared value.
const DWORD LONGEST_USEFUL_MESSAGE = 10 + 4 + 3 + 65535 + 3;

}  // namespace

NTSTATUS CcidDecodeClassDescriptor(const BYTE* bytes, CcidClassDescriptor* descriptor) {
    if (bytes == NULL || bytes[OFFSET_LENGTH] != CCID_CLASS_DESCRIPTOR_LENGTH ||
        bytes[OFFSET_DESCRIPTOR_TYPE] != CCID_CLASS_DESCRIPTOR_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }
    descriptor->protocols = LoadLittleEndian32(bytes + OFFSET_PROTOCOLS);
    descriptor->defaultClock = LoadLittleEndian32(bytes + OFFSET_DEFAULT_CLOCK);
    descriptor->maximumClock = LoadLittleEndian32(bytes + OFFSET_MAXIMUM_CLOCK);
    descriptor->dataRate = LoadLittleEndian32(bytes + OFFSET_DATA_RATE);
    descriptor->maxDataRate = LoadLittleEndian32(bytes + OFFSET_MAX_DATA_RATE);
    descriptor->maxIfsd = LoadLittleEndian32(bytes + OFFSET_MAX_IFSD);
    descriptor->mechanical = LoadLittleEndian32(bytes + OFFSET_MECHANICAL);
    descriptor->features = LoadLittleEndian32(bytes + OFFSET_FEATURES);
    const DWORD maxMessageLength = LoadLittleEndian32(bytes + OFFSET_MAX_MESSAGE_LENGTH);
    descriptor->maxMessageLength = maxMessageLength < LONGEST_USEFUL_MESSAGE ? maxMessageLength : LONGEST_USEFUL_MESSAGE;
    return STATUS_SUCCESS;
}
