// Requests to a reader's stream device through the device manager.
#include "reader_device.h"

#include <cstring>

#include "devload.h"

namespace ceplatform {
namespace {

// An answer shorter or longer than the request allows.
constexpr DWORD kMalformedAnswer = ERROR_GEN_FAILURE;

// One request's buffers, borrowed from the caller: they must stay valid until Send returns. An
// unused direction is a null pointer with length 0.
struct Request {
    DWORD code;
    const void* input;
    DWORD inputLength;
    void* output;
    DWORD outputLength;
};

// A driver that refuses a request on a closed instance sets no error: keep one that says so.
bool Send(HANDLE device, const Request& request, DWORD* returned, DWORD* error) {
    *returned = 0;
    // Cleared first, so that an error left by an earlier call on this thread is not taken for this
    // request's.
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = DeviceIoControl(device, request.code, const_cast<void*>(request.input), request.inputLength,
                                    request.output, request.outputLength, returned, nullptr);
    if (ok) {
        return true;
    }
    *error = GetLastError();
    // Without this, a failure would reach the caller with ERROR_SUCCESS, and IsDeviceGone would
    // not recognise it as a lost device.
    if (*error == ERROR_SUCCESS) {
        *error = ERROR_DEVICE_NOT_CONNECTED;
    }
    return false;
}

bool SendDword(HANDLE device, DWORD code, DWORD value, DWORD* error) {
    DWORD returned = 0;
    return Send(device, {code, &value, sizeof value, nullptr, 0}, &returned, error);
}

bool ReceiveDword(HANDLE device, DWORD code, const DWORD* input, DWORD* value, DWORD* error) {
    DWORD returned = 0;
    // A null `input` sends no input bytes; otherwise the one DWORD goes along, as with the
    // attribute tag in ReadActiveProtocol.
    const Request request = {code, input, input != nullptr ? static_cast<DWORD>(sizeof *input) : 0u, value,
                             sizeof *value};
    if (!Send(device, request, &returned, error)) {
        return false;
    }
    // The driver's success is not enough: an answer of 2 bytes, say, would fill only part of the
    // DWORD, so anything but exactly 4 counts as failure.
    if (returned != sizeof *value) {
        *error = kMalformedAnswer;
        return false;
    }
    return true;
}

}  // namespace

bool ReadCardState(HANDLE device, DWORD* state, DWORD* error) {
    return ReceiveDword(device, IOCTL_SMARTCARD_GET_STATE, nullptr, state, error);
}

// Power-down empties `atr` even if the request then fails; a failed reset leaves it untouched, so
// callers that pass an empty vector get an empty ATR on failure.
bool PowerCard(HANDLE device, DWORD operation, std::vector<BYTE>* atr, DWORD* error) {
    if (operation == SCARD_POWER_DOWN) {
        atr->clear();
        return SendDword(device, IOCTL_SMARTCARD_POWER, operation, error);
    }
    BYTE answer[kAtrRoom] = {};
    DWORD returned = 0;
    if (!Send(device, {IOCTL_SMARTCARD_POWER, &operation, sizeof operation, answer, sizeof answer}, &returned, error)) {
        return false;
    }
    // A reset that succeeds without any ATR byte counts as failed. The upper bound keeps the copy
    // below inside `answer`, which holds 36 bytes.
    if (returned == 0 || returned > sizeof answer) {
        *error = kMalformedAnswer;
        return false;
    }
    atr->assign(answer, answer + returned);
    return true;
}

bool SelectProtocol(HANDLE device, DWORD preferred, DWORD* error) {
    // The driver's answer gets room here but is not passed on; ReadActiveProtocol tells which
    // protocol is in use.
    DWORD selected = 0;
    DWORD returned = 0;
    return Send(device, {IOCTL_SMARTCARD_SET_PROTOCOL, &preferred, sizeof preferred, &selected, sizeof selected},
                &returned, error);
}

bool ReadActiveProtocol(HANDLE device, DWORD* protocol, DWORD* error) {
    const DWORD tag = SCARD_ATTR_CURRENT_PROTOCOL_TYPE;
    return ReceiveDword(device, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag, protocol, error);
}

bool TransmitApdu(HANDLE device, DWORD protocol, const BYTE* command, DWORD commandLength, DWORD responseRoom,
                  std::vector<BYTE>* response, DWORD* error) {
    const SCARD_IO_REQUEST header = {protocol, sizeof(SCARD_IO_REQUEST)};
    // Header and command travel as one block: a 5-byte command makes 8 + 5 = 13 bytes. The output
    // likewise has 8 bytes on top of `responseRoom`, so the header takes nothing from the
    // response.
    std::vector<BYTE> input(sizeof header + commandLength);
    std::memcpy(input.data(), &header, sizeof header);
    std::memcpy(input.data() + sizeof header, command, commandLength);
    std::vector<BYTE> output(sizeof header + responseRoom);
    DWORD returned = 0;
    const Request request = {IOCTL_SMARTCARD_TRANSMIT, input.data(), static_cast<DWORD>(input.size()), output.data(),
                             static_cast<DWORD>(output.size())};
    if (!Send(device, request, &returned, error)) {
        return false;
    }
    // Below 8 bytes the range copied next would end before it begins. Exactly 8 is valid and gives
    // an empty response; 10 gives the 2 bytes after the header.
    if (returned < sizeof header || returned > output.size()) {
        *error = kMalformedAnswer;
        return false;
    }
    response->assign(output.begin() + sizeof header, output.begin() + returned);
    return true;
}

bool WaitForCard(HANDLE device, bool present, DWORD* error) {
    DWORD returned = 0;
    // The reset must come before the wait, or a change still pending from earlier could affect it;
    // if the reset fails, no wait is started.
    if (!Send(device, {kIoctlResetCardWait, nullptr, 0, nullptr, 0}, &returned, error)) {
        return false;
    }
    const DWORD code = present ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT;
    return Send(device, {code, nullptr, 0, nullptr, 0}, &returned, error);
}

void CancelCardWait(HANDLE device) {
    DWORD returned = 0;
    DWORD error = 0;
    // The outcome is dropped, so a caller cannot tell from here whether a wait was in progress.
    Send(device, {kIoctlCancelCardWait, nullptr, 0, nullptr, 0}, &returned, &error);
}

bool ControlDevice(HANDLE device, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                   DWORD* returned, DWORD* error) {
    // Send sets `returned` to 0 before the request, so the pointer must not be null.
    return Send(device, {code, input, inputLength, output, outputLength}, returned, error);
}

bool IsDeviceGone(DWORD error) {
    // ERROR_DEVICE_NOT_CONNECTED is also what Send fills in when a driver leaves no error. A
    // malformed answer, ERROR_GEN_FAILURE, does not count as a device that has gone.
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE || error == ERROR_BAD_DEVICE;
}

}  // namespace ceplatform
