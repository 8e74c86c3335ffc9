// The reader and card attributes of IOCTL_SMARTCARD_GET_ATTRIBUTE (PC/SC attribute tags) and the
// one attribute that IOCTL_SMARTCARD_SET_ATTRIBUTE accepts. Values come straight from the context;
// the card's current transmission parameters need a card that has been reset and its ATR parsed.
#include <cstring>

#include "atr.h"
#include "request_handlers.h"
#include "t1_moves.h"

// The protocol-types tag (class 3, tag 0x0120) is SCARD_ATTR_ASYNC_PROTOCOL_TYPES in the CE SDK;
// some desktop headers name it SCARD_ATTR_PROTOCOL_TYPES only.
#ifndef SCARD_ATTR_ASYNC_PROTOCOL_TYPES
#define SCARD_ATTR_ASYNC_PROTOCOL_TYPES SCARD_ATTR_PROTOCOL_TYPES
#endif

namespace {

const DWORD DWORD_SIZE = sizeof(DWORD);
const DWORD BYTE_SIZE = 1;
// SCARD_ATTR_CURRENT_D reports D in 1/64ths, so that the fractions of ISO 7816-3 stay exact.
const DWORD D_SCALE = 64;
const DWORD HZ_PER_KHZ = 1000;

// SCARD_ATTR_ICC_PRESENCE values.
const UCHAR ICC_NOT_PRESENT = 0;
const UCHAR ICC_PRESENT = 1;
const UCHAR ICC_IN_PLACE = 2;
// SCARD_ATTR_ICC_INTERFACE_STATUS: contacts active or not.
const UCHAR ICC_CONTACTS_ACTIVE = 0xFF;
const UCHAR ICC_CONTACTS_INACTIVE = 0;

// From SCARD_SWALLOWED on, the card is in place for use.
const DWORD CARD_IN_PLACE_STATE = SCARD_SWALLOWED;

typedef DWORD (*AttributeValue)(const ReaderContext& context);

// The 32-bit attributes that need no more than a field of the context.
struct DwordAttribute {
    DWORD tag;
    bool needsNegotiatedCard;
    AttributeValue value;
};

const DwordAttribute dwordAttributes[] = {
    {SCARD_ATTR_VENDOR_IFD_VERSION, false,
     [](const ReaderContext& c) -> DWORD {
         return static_cast<DWORD>(c.ifdVersion.major) << 24 | static_cast<DWORD>(c.ifdVersion.minor) << 16 |
                c.ifdVersion.build;
     }},
    {SCARD_ATTR_CHANNEL_ID, false,
     [](const ReaderContext& c) -> DWORD {
         return c.readerCaps.readerType << 16 | c.readerCaps.channelNumber;
     }},
    {SCARD_ATTR_ASYNC_PROTOCOL_TYPES, false,
     [](const ReaderContext& c) -> DWORD { return c.readerCaps.supportedProtocols; }},
    {SCARD_ATTR_DEFAULT_CLK, false,
     [](const ReaderContext& c) -> DWORD { return c.readerCaps.defaultClock; }},
    {SCARD_ATTR_MAX_CLK, false, [](const ReaderContext& c) -> DWORD { return c.readerCaps.maxClock; }},
    {SCARD_ATTR_DEFAULT_DATA_RATE, false,
     [](const ReaderContext& c) -> DWORD { return c.readerCaps.defaultDataRate; }},
    {SCARD_ATTR_MAX_DATA_RATE, false,
     [](const ReaderContext& c) -> DWORD { return c.readerCaps.maxDataRate; }},
    {SCARD_ATTR_MAX_IFSD, false, [](const ReaderContext& c) -> DWORD { return c.readerCaps.maxIfsd; }},
    {SCARD_ATTR_POWER_MGMT_SUPPORT, false,
     [](const ReaderContext& c) -> DWORD { return c.readerCaps.powerManagement; }},
    {SCARD_ATTR_CHARACTERISTICS, false,
     [](const ReaderContext& c) -> DWORD { return c.readerCaps.mechanicalCharacteristics; }},
    {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, true,
     [](const ReaderContext& c) -> DWORD { return c.cardCaps.activeProtocol; }},
    {SCARD_ATTR_CURRENT_N, true, [](const ReaderContext& c) -> DWORD { return c.cardCaps.extraGuardTime; }},
    {SCARD_ATTR_CURRENT_W, true, [](const ReaderContext& c) -> DWORD { return c.cardCaps.waitingInteger; }},
    {SCARD_ATTR_CURRENT_IFSC, true, [](const ReaderContext& c) -> DWORD { return c.t1.currentIfsc; }},
    {SCARD_ATTR_CURRENT_IFSD, true, [](const ReaderContext& c) -> DWORD { return c.t1.ifsd; }},
    // BWT and CWT are reported as the indexes BWI and CWI, not as times.
    {SCARD_ATTR_CURRENT_BWT, true, [](const ReaderContext& c) -> DWORD { return c.cardCaps.bwi; }},
    {SCARD_ATTR_CURRENT_CWT, true, [](const ReaderContext& c) -> DWORD { return c.cardCaps.cwi; }},
    {SCARD_ATTR_CURRENT_EBC_ENCODING, true, [](const ReaderContext& c) -> DWORD { return c.cardCaps.edc; }},
    {SCARD_ATTR_DEVICE_UNIT, false, [](const ReaderContext& c) -> DWORD { return c.unitNumber; }},
};

const DwordAttribute* FindDwordAttribute(DWORD tag) {
    for (const DwordAttribute& attribute : dwordAttributes) {
        if (attribute.tag == tag) {
            return &attribute;
        }
    }
    return nullptr;
}

bool CardNegotiated(const ReaderContext& context) {
    return context.readerCaps.cardState >= SCARD_NEGOTIABLE;
}

void SetBytesReturned(const IoRequest& request, DWORD size) {
    if (request.bytesReturned != nullptr) {
        *request.bytesReturned = size;
    }
}

NTSTATUS ReturnBytes(const IoRequest& request, const void* value, DWORD size) {
    if (!OutputHasRoom(request, size)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (size != 0) {
        std::memcpy(request.outputBuffer, value, size);
    }
    SetBytesReturned(request, size);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnDword(const IoRequest& request, DWORD value) {
    if (!OutputHasRoom(request, DWORD_SIZE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    StoreLittleEndian32(request.outputBuffer, value);
    SetBytesReturned(request, DWORD_SIZE);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnByte(const IoRequest& request, UCHAR value) {
    return ReturnBytes(request, &value, BYTE_SIZE);
}

// The stored length never reaches past the 32 bytes of text.
NTSTATUS ReturnText(const IoRequest& request, const VendorText& text) {
    const DWORD length = text.length < VENDOR_TEXT_SIZE ? text.length : VENDOR_TEXT_SIZE;
    return ReturnBytes(request, text.text, length);
}

NTSTATUS ReturnSerialNumber(const ReaderContext& context) {
    if (context.ifdSerialNumber.length == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    return ReturnText(context.ioRequest, context.ifdSerialNumber);
}

// SCARD_ATTR_CURRENT_CLK and SCARD_ATTR_CURRENT_F read row `fl` of the clock-rate table; an index
// that the table does not have is refused like a reserved DI.
NTSTATUS ReturnClockRateValue(const ReaderContext& context, DWORD tag) {
    if (!CardNegotiated(context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const CardCapabilities& caps = context.cardCaps;
    if (caps.fl >= CONVERSION_TABLE_ROWS || caps.clockRateTable == nullptr) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    const ClockRateRow& row = caps.clockRateTable[caps.fl];
    const DWORD value = tag == SCARD_ATTR_CURRENT_CLK ? row.fmax / HZ_PER_KHZ : row.fi;
    return ReturnDword(context.ioRequest, value);
}

NTSTATUS ReturnBitRateAdjustment(const ReaderContext& context) {
    if (!CardNegotiated(context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const CardCapabilities& caps = context.cardCaps;
    if (caps.dl >= CONVERSION_TABLE_ROWS || caps.bitRateTable == nullptr ||
        caps.bitRateTable[caps.dl].denominator == 0) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    const BitRateRow& row = caps.bitRateTable[caps.dl];
    return ReturnDword(context.ioRequest, row.numerator * D_SCALE / row.denominator);
}

UCHAR PresenceValue(DWORD cardState) {
    if (cardState == SCARD_ABSENT) {
        return ICC_NOT_PRESENT;
    }
    return cardState == SCARD_PRESENT ? ICC_PRESENT : ICC_IN_PLACE;
}

NTSTATUS ReturnPresence(ReaderContext* context) {
    // Taken again (the lock is recursive) so that the state cannot change between test and answer.
    CRITICAL_SECTION* lock = &context->sync->requestLock;
    EnterCriticalSection(lock);
    const DWORD cardState = context->readerCaps.cardState;
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (cardState != SCARD_UNKNOWN) {
        status = ReturnByte(context->ioRequest, PresenceValue(cardState));
    }
    LeaveCriticalSection(lock);
    return status;
}

NTSTATUS ReturnInterfaceStatus(const ReaderContext& context) {
    const bool active = context.readerCaps.cardState >= CARD_IN_PLACE_STATE;
    return ReturnByte(context.ioRequest, active ? ICC_CONTACTS_ACTIVE : ICC_CONTACTS_INACTIVE);
}

// The buffer is looked at before the card state for this one attribute.
NTSTATUS ReturnAtr(const ReaderContext& context) {
    const CardCapabilities& caps = context.cardCaps;
    const DWORD length = caps.atrLength < MAX_ATR_LENGTH ? caps.atrLength : MAX_ATR_LENGTH;
    if (!OutputHasRoom(context.ioRequest, length)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!CardNegotiated(context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return ReturnBytes(context.ioRequest, caps.atr, length);
}

NTSTATUS ReturnIccTypePerAtr(const ReaderContext& context) {
    if (!CardNegotiated(context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const bool asynchronous =
        (context.cardCaps.activeProtocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) != 0;
    return ReturnByte(context.ioRequest, asynchronous ? 1 : 0);
}

NTSTATUS ReturnDwordAttribute(const ReaderContext& context, DWORD tag) {
    const DwordAttribute* attribute = FindDwordAttribute(tag);
    if (attribute == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (attribute->needsNegotiatedCard && !CardNegotiated(context)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return ReturnDword(context.ioRequest, attribute->value(context));
}

}  // namespace

NTSTATUS GetAttribute(ReaderContext* context) {
    const DWORD tag = context->ioRequest.minorCode;
    switch (tag) {
        case SCARD_ATTR_VENDOR_NAME:
            return ReturnText(context->ioRequest, context->attrVendorName);
        case SCARD_ATTR_VENDOR_IFD_TYPE:
            return ReturnText(context->ioRequest, context->attrIfdType);
        case SCARD_ATTR_VENDOR_IFD_SERIAL_NO:
            return ReturnSerialNumber(*context);
        case SCARD_ATTR_CURRENT_CLK:
        case SCARD_ATTR_CURRENT_F:
            return ReturnClockRateValue(*context, tag);
        case SCARD_ATTR_CURRENT_D:
            return ReturnBitRateAdjustment(*context);
        case SCARD_ATTR_ICC_PRESENCE:
            return ReturnPresence(context);
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            return ReturnInterfaceStatus(*context);
        case SCARD_ATTR_ATR_STRING:
            return ReturnAtr(*context);
        case SCARD_ATTR_ICC_TYPE_PER_ATR:
            return ReturnIccTypePerAtr(*context);
        default:
            return ReturnDwordAttribute(*context, tag);
    }
}

NTSTATUS SetAttribute(ReaderContext* context) {
    if (context->ioRequest.minorCode != SCARD_ATTR_SUPRESS_T1_IFS_REQUEST) {
        return STATUS_NOT_SUPPORTED;
    }
    // The next T=1 exchange starts without the S(IFS request) that normally follows a reset.
    T1MakeMove(&context->t1, T1_EVENT_IFS_SUPPRESSED);
    return STATUS_SUCCESS;
}
