// The CCID class descriptor, the 54-byte class-specific descriptor that follows a CCID interface
// descriptor. The attach decodes it once into CcidClassDescriptor; everything after reads the
// typed fields.
#pragma once

#include <windows.h>

// bLength and bDescriptorType of the descriptor.
const BYTE CCID_CLASS_DESCRIPTOR_LENGTH = 0x36;
const BYTE CCID_CLASS_DESCRIPTOR_TYPE = 0x21;

// dwFeatures bits the driver acts on.
const DWORD CCID_FEATURE_AUTO_PARAMETERS = 0x00000040;  // the reader negotiates everything itself
const DWORD CCID_FEATURE_AUTO_PPS = 0x00000080;         // the reader sends the PPS itself
const DWORD CCID_FEATURE_TPDU_LEVEL = 0x00010000;
const DWORD CCID_FEATURE_SHORT_APDU_LEVEL = 0x00020000;
const DWORD CCID_FEATURE_EXTENDED_APDU_LEVEL = 0x00040000;

// The fields of the descriptor that the driver reads. Clocks in kHz, data rates in bit/s.
struct CcidClassDescriptor {
    DWORD protocols;         // dwProtocols: bit 0 T=0, bit 1 T=1
    DWORD defaultClock;      // dwDefaultClock
    DWORD maximumClock;      // dwMaximumClock
    DWORD dataRate;          // dwDataRate
    DWORD maxDataRate;       // dwMaxDataRate
    DWORD maxIfsd;           // dwMaxIFSD
    DWORD mechanical;        // dwMechanical
    DWORD features;          // dwFeatures: exchange level and what the reader does by itself
    DWORD maxMessageLength;  // dwMaxCCIDMessageLength, header included; a larger declared value is taken as 65555, the longest message an extended APDU needs
};

// Decodes the class-specific bytes of an interface (none when it has none). STATUS_SUCCESS when
// they begin with bLength 0x36 and bDescriptorType 0x21, as a CCID class descriptor does; then the
// host driver holds bLength bytes there. Otherwise STATUS_INVALID_PARAMETER, and *descriptor is
// left as it was.
NTSTATUS CcidDecodeClassDescriptor(const BYTE* bytes, CcidClassDescriptor* descriptor);
