// The slot's stream device through the emulated device manager: CreateFile, DeviceIoControl and
// CloseHandle on "SCRn:", as the platform's own resource manager reaches a driver.
#include "slot_device.h"

#include <cstring>

#include <windows.h>
#include <winsmcrd.h>

namespace ifd {
namespace {

// The card-wait controls of the driver's own device type.
constexpr DWORD kCancelCardWait = SCARD_CTL_CODE(16);  // 0x310040
constexpr DWORD kResetCardWait = SCARD_CTL_CODE(17);   // 0x310044
// The room PowerCard offers for the answer to reset; a longer count from the driver is treated as
// a failure.
constexpr DWORD kAtrRoom = 33;
constexpr DWORD kHeaderLength = sizeof(SCARD_IO_REQUEST);

// Folds several system errors into one result where the handler need not tell them apart; a code
// not listed becomes failed.
DeviceResult FromSystemError(DWORD error) {
    switch (error) {
        case ERROR_NO_MEDIA_IN_DRIVE:
            return DeviceResult::noCard;
        case ERROR_BAD_COMMAND:
            return DeviceResult::wrongState;
        case ERROR_INSUFFICIENT_BUFFER:
        case ERROR_MORE_DATA:
            return DeviceResult::bufferTooSmall;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return DeviceResult::notSupported;
        case ERROR_UNRECOGNIZED_MEDIA:
            return DeviceResult::unrecognizedMedia;
        case ERROR_SEM_TIMEOUT:
            return DeviceResult::timedOut;
        case ERROR_OPERATION_ABORTED:
            return DeviceResult::cancelled;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_DEVICE:
        case ERROR_FILE_NOT_FOUND:
            return DeviceResult::gone;
        default:
            return DeviceResult::failed;
    }
}

// Every request to the driver goes through here. The result comes from the system error, and the
// byte count reads 0 after a failure, so callers never see a partial length.
DeviceResult Send(DeviceHandle handle, DWORD code, const void* input, DWORD inputLength, void* output,
                  DWORD outputLength, DWORD* returned) {
    DWORD count = 0;
    // Cleared first, because the test for ERROR_SUCCESS below would otherwise read an error left
    // by some earlier call.
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = DeviceIoControl(static_cast<HANDLE>(handle), code, const_cast<void*>(input), inputLength, output,
                                    outputLength, &count, nullptr);
    if (returned != nullptr) {
        *returned = ok ? count : 0;
    }
    if (ok) {
        return DeviceResult::ok;
    }
    // A driver that refuses a request on a closed instance leaves no error.
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? DeviceResult::gone : FromSystemError(error);
}

}  // namespace

DeviceResult OpenSlotDevice(const std::u16string& deviceName, DeviceHandle* handle) {
    // If the open fails without setting an error, the cleared value falls to the default case and
    // gives failed.
    SetLastError(ERROR_SUCCESS);
    HANDLE device = CreateFile(deviceName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFile reports failure with INVALID_HANDLE_VALUE, not null. The caller gets null
    // instead, which CloseSlotDevice accepts and ignores.
    if (device == INVALID_HANDLE_VALUE) {
        *handle = nullptr;
        return FromSystemError(GetLastError());
    }
    *handle = device;
    return DeviceResult::ok;
}

void CloseSlotDevice(DeviceHandle handle) {
    if (handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle));
    }
}

DeviceResult PowerCard(DeviceHandle handle, PowerAction action, std::vector<uint8_t>* atr) {
    const DWORD operation = static_cast<DWORD>(action);
    // Emptied before anything is sent, so a power-down or a failed reset leaves no ATR from an
    // earlier card.
    atr->clear();
    if (action == PowerAction::down) {
        return Send(handle, IOCTL_SMARTCARD_POWER, &operation, sizeof operation, nullptr, 0, nullptr);
    }
    BYTE answer[kAtrRoom] = {};
    DWORD returned = 0;
    const DeviceResult result =
        Send(handle, IOCTL_SMARTCARD_POWER, &operation, sizeof operation, answer, sizeof answer, &returned);
    if (result != DeviceResult::ok) {
        return result;
    }
    // A reset that succeeds without an ATR, or claims more than the buffer holds, counts as
    // failed; the copy below relies on this range.
    if (returned == 0 || returned > sizeof answer) {
        return DeviceResult::failed;
    }
    atr->assign(answer, answer + returned);
    return DeviceResult::ok;
}

DeviceResult SelectProtocol(DeviceHandle handle, uint32_t protocols, bool cardRate, uint32_t* selected) {
    // Other bits in protocols are dropped. With protocols 3, cardRate true sends just T=0 and T=1,
    // while false adds SCARD_PROTOCOL_DEFAULT to ask for the default rate.
    const DWORD mask = (protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) | (cardRate ? 0u : SCARD_PROTOCOL_DEFAULT);
    DWORD chosen = 0;
    const DeviceResult result =
        Send(handle, IOCTL_SMARTCARD_SET_PROTOCOL, &mask, sizeof mask, &chosen, sizeof chosen, nullptr);
    if (result != DeviceResult::ok) {
        return result;
    }
    // A card already bound to a requested protocol is answered without output: ask which it is.
    if (chosen == 0) {
        const DWORD tag = SCARD_ATTR_CURRENT_PROTOCOL_TYPE;
        DWORD returned = 0;
        Send(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag, sizeof tag, &chosen, sizeof chosen, &returned);
    }
    *selected = chosen;
    return DeviceResult::ok;
}

DeviceResult ReadCardState(DeviceHandle handle, uint32_t* state) {
    DWORD value = 0;
    DWORD returned = 0;
    const DeviceResult result = Send(handle, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &value, sizeof value, &returned);
    // A short answer would leave part of the value unset, so it is refused and *state keeps what
    // it had.
    if (result == DeviceResult::ok && returned != sizeof value) {
        return DeviceResult::failed;
    }
    *state = value;
    return result;
}

bool IsCardPresentState(uint32_t state) {
    // SCARD_UNKNOWN and SCARD_ABSENT are the two lowest states, 0 and 1; everything from
    // SCARD_PRESENT upwards means a card is in the slot, powered or not.
    return state > SCARD_ABSENT;
}

DeviceResult TransmitApdu(DeviceHandle handle, uint32_t protocol, const uint8_t* command, uint32_t length,
                          uint32_t room, std::vector<uint8_t>* response) {
    // The driver expects the protocol header directly before the APDU in one buffer, and its
    // length field covers the header alone.
    const SCARD_IO_REQUEST header = {protocol, kHeaderLength};
    std::vector<BYTE> input(kHeaderLength + length);
    std::memcpy(input.data(), &header, kHeaderLength);
    // With no command bytes the pointer may be null, which memcpy must not be given.
    if (length != 0) {
        std::memcpy(input.data() + kHeaderLength, command, length);
    }
    // The answer carries a header too, so the room grows by its size: for 258 response bytes and
    // an 8-byte header the buffer is 266 bytes.
    std::vector<BYTE> output(kHeaderLength + static_cast<size_t>(room));
    DWORD returned = 0;
    const DeviceResult result = Send(handle, IOCTL_SMARTCARD_TRANSMIT, input.data(), static_cast<DWORD>(input.size()),
                                     output.data(), static_cast<DWORD>(output.size()), &returned);
    response->clear();
    if (result != DeviceResult::ok) {
        return result;
    }
    // Both bounds protect the copy below. With an 8-byte header, a count of 10 yields a 2-byte
    // response, 8 yields an empty one, and 7 is refused.
    if (returned < kHeaderLength || returned > output.size()) {
        return DeviceResult::failed;
    }
    response->assign(output.begin() + kHeaderLength, output.begin() + returned);
    return DeviceResult::ok;
}

// Writes straight into the caller's buffer; *length is 0 after a failure, as Send sets it.
DeviceResult GetAttribute(DeviceHandle handle, uint32_t tag, uint8_t* value, uint32_t room, uint32_t* length) {
    const DWORD input = tag;
    DWORD returned = 0;
    const DeviceResult result =
        Send(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &input, sizeof input, value, room, &returned);
    *length = returned;
    return result;
}

DeviceResult SetAttribute(DeviceHandle handle, uint32_t tag, const uint8_t* value, uint32_t length) {
    // The control takes a single input buffer: the tag as a DWORD, then the value. A 4-byte value
    // thus travels as 8 bytes.
    std::vector<BYTE> input(sizeof(DWORD) + length);
    const DWORD code = tag;
    std::memcpy(input.data(), &code, sizeof code);
    if (length != 0) {
        std::memcpy(input.data() + sizeof code, value, length);
    }
    return Send(handle, IOCTL_SMARTCARD_SET_ATTRIBUTE, input.data(), static_cast<DWORD>(input.size()), nullptr, 0,
                nullptr);
}

DeviceResult ControlDevice(DeviceHandle handle, uint32_t code, const uint8_t* input, uint32_t inputLength,
                           uint8_t* output, uint32_t outputLength, uint32_t* returned) {
    DWORD count = 0;
    // An empty buffer is passed as null, whatever pointer the caller gave along with the zero
    // length.
    const DeviceResult result = Send(handle, code, inputLength != 0 ? input : nullptr, inputLength,
                                     outputLength != 0 ? output : nullptr, outputLength, &count);
    *returned = count;
    return result;
}

DeviceResult ResetCardWait(DeviceHandle handle) {
    return Send(handle, kResetCardWait, nullptr, 0, nullptr, 0, nullptr);
}

DeviceResult WaitForCardChange(DeviceHandle handle, bool present) {
    // The code names the state to wait for, not the present one: with a card in the slot, the wait
    // is for its absence.
    const DWORD code = present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
    return Send(handle, code, nullptr, 0, nullptr, 0, nullptr);
}

// The result is dropped, so a caller learns of the cancel from the wait itself, which returns in
// the other thread.
void CancelCardWait(DeviceHandle handle) {
    Send(handle, kCancelCardWait, nullptr, 0, nullptr, 0, nullptr);
}

uint32_t DeviceControlCode(uint32_t function) {
    return SCARD_CTL_CODE(function);
}

// Covers both waits and the two controls that reset and cancel them, so a caller can keep a
// control code passed to it from disturbing a wait in progress.
bool IsCardWaitCode(uint32_t code) {
    return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT || code == kCancelCardWait ||
           code == kResetCardWait;
}

}  // namespace ifd
