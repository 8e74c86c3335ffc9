// SCardControl, SCardGetAttrib and SCardSetAttrib: requests an application sends through its card
// connection to the driver of the reader. The driver's control codes and attribute tags pass
// unchanged; the requests through which the resource manager itself follows and powers the card
// stay its own, and the reader's display name is the resource manager's own knowledge.
#include <cstring>
#include <vector>

#include "pcsc_manager.h"
#include "reader_device.h"
#include "resource_manager.h"
#include "result_buffers.h"

namespace ceplatform {
namespace {

// Room for any attribute value of the driver: texts of a few dozen bytes, the ATR, 32-bit values.
constexpr DWORD kAttributeRoom = 256;
constexpr DWORD kTagBytes = sizeof(DWORD);

// Card waits would hold the reader's device for as long as the card stays as it is; power and
// protocol changes would leave the other connections unaware (SCardReconnect serves them).
bool IsManagersOwnControl(PCSC_DWORD code) {
    return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT || code == kIoctlCancelCardWait ||
           code == kIoctlResetCardWait || code == IOCTL_SMARTCARD_POWER || code == IOCTL_SMARTCARD_SET_PROTOCOL;
}

// A request the driver refused, with reader and card still in place.
PCSC_LONG RefusalOf(DWORD error) {
    switch (error) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return SCARD_E_UNSUPPORTED_FEATURE;
    case ERROR_INSUFFICIENT_BUFFER:
        return SCARD_E_INSUFFICIENT_BUFFER;
    case ERROR_INVALID_PARAMETER:
        return SCARD_E_INVALID_PARAMETER;
    case ERROR_BAD_COMMAND:
        return SCARD_E_NOT_READY;
    default:
        return SCARD_E_NOT_TRANSACTED;
    }
}

struct DeviceRequest {
    DWORD code;
    const void* input;
    DWORD inputLength;
    void* output;
    DWORD outputLength;
};

// Sends the request on the connection's reader; `returned` gets the bytes written to the output.
PCSC_LONG RequestThroughConnection(SCARDHANDLE card, const DeviceRequest& request, DWORD* returned) {
    ResourceManager& manager = Manager();
    CardTarget target;
    const PCSC_LONG found = FindCardTarget(manager, card, &target);
    if (found != SCARD_S_SUCCESS) {
        return found;
    }
    DWORD error = 0;
    bool done = false;
    bool deviceAnswers = true;
    {
        std::lock_guard<std::mutex> io(target.reader->ioLock);
        if (target.reader->device == nullptr) {
            return SCARD_E_READER_UNAVAILABLE;
        }
        done = ControlDevice(target.reader->device, request.code, request.input, request.inputLength, request.output,
                             request.outputLength, returned, &error);
        if (!done) {
            deviceAnswers = RefreshCard(manager, *target.reader);
        }
    }
    if (done) {
        return *returned <= request.outputLength ? SCARD_S_SUCCESS : SCARD_F_INTERNAL_ERROR;
    }
    const PCSC_LONG lost = LostTargetAfterFailure(manager, target, deviceAnswers, error);
    return lost != SCARD_S_SUCCESS ? lost : RefusalOf(error);
}

// SCARD_ATTR_DEVICE_FRIENDLY_NAME_A / _W: the reader's name with its terminating null, in
// single-byte or 16-bit text.
PCSC_LONG FriendlyName(SCARDHANDLE card, PCSC_DWORD tag, BYTE* value, PCSC_DWORD* length) {
    CardTarget target;
    const PCSC_LONG found = FindCardTarget(Manager(), card, &target);
    if (found != SCARD_S_SUCCESS) {
        return found;
    }
    if (tag == kPcscAttrFriendlyNameA) {
        const std::string& name = NameAs<char>(*target.reader);
        return DeliverResult(name.c_str(), static_cast<PCSC_DWORD>(name.size() + 1), sizeof(char), value, length);
    }
    const std::u16string& name = NameAs<WCHAR>(*target.reader);
    return DeliverResult(name.c_str(), static_cast<PCSC_DWORD>((name.size() + 1) * sizeof(WCHAR)), 1, value,
                         length);
}

}  // namespace

PCSC_LONG Control(SCARDHANDLE card, PCSC_DWORD code, const void* input, PCSC_DWORD inputLength, void* output,
                  PCSC_DWORD outputLength, PCSC_DWORD* bytesReturned) {
    if (bytesReturned == nullptr || (input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
        return SCARD_E_INVALID_PARAMETER;
    }
    *bytesReturned = 0;
    if (inputLength > MAX_BUFFER_SIZE_EXTENDED || outputLength > MAX_BUFFER_SIZE_EXTENDED) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (static_cast<DWORD>(code) != code || IsManagersOwnControl(code)) {
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    DWORD returned = 0;
    const DeviceRequest request = {static_cast<DWORD>(code), input, static_cast<DWORD>(inputLength), output,
                                   static_cast<DWORD>(outputLength)};
    const PCSC_LONG result = RequestThroughConnection(card, request, &returned);
    if (result == SCARD_S_SUCCESS) {
        *bytesReturned = returned;
    }
    return result;
}

PCSC_LONG GetAttribute(SCARDHANDLE card, PCSC_DWORD tag, BYTE* value, PCSC_DWORD* length) {
    if (length == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    if (tag == kPcscAttrFriendlyNameA || tag == kPcscAttrFriendlyNameW) {
        return FriendlyName(card, tag, value, length);
    }
    const DWORD driverTag = static_cast<DWORD>(tag);
    BYTE answer[kAttributeRoom] = {};
    DWORD returned = 0;
    const PCSC_LONG result =
        RequestThroughConnection(card, {IOCTL_SMARTCARD_GET_ATTRIBUTE, &driverTag, kTagBytes, answer, sizeof answer},
                                 &returned);
    if (result != SCARD_S_SUCCESS) {
        return result;
    }
    return DeliverResult(answer, returned, 1, value, length);
}

// The driver reads the tag and, for the attributes that carry one, the value behind it.
PCSC_LONG SetAttribute(SCARDHANDLE card, PCSC_DWORD tag, const BYTE* value, PCSC_DWORD length) {
    if ((value == nullptr && length != 0) || length > MAX_BUFFER_SIZE_EXTENDED) {
        return SCARD_E_INVALID_PARAMETER;
    }
    std::vector<BYTE> input(kTagBytes + length);
    const DWORD driverTag = static_cast<DWORD>(tag);
    std::memcpy(input.data(), &driverTag, kTagBytes);
    if (length != 0) {
        std::memcpy(input.data() + kTagBytes, value, length);
    }
    DWORD returned = 0;
    return RequestThroughConnection(
        card, {IOCTL_SMARTCARD_SET_ATTRIBUTE, input.data(), static_cast<DWORD>(input.size()), nullptr, 0}, &returned);
}

}  // namespace ceplatform
