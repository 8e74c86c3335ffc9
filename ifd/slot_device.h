// One reader slot as the IFD handler reaches it: the slot's stream device ("SCRn:") opened through
// the emulated device manager, and the smart-card I/O controls the handler sends to it. The types
// here are plain C++ so that the pcsc-lite side, whose headers clash with the Windows CE ones,
// never sees a CE header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ifd {

// What became of a request, from the system error code the driver left.
enum class DeviceResult {
    ok,
    noCard,             // no card in the slot
    wrongState,         // the card is not in the state the request needs
    bufferTooSmall,
    notSupported,       // refused request, tag or control code
    unrecognizedMedia,  // an ATR or protocol the driver does not accept
    timedOut,
    cancelled,          // a card wait ended by a cancel
    gone,               // the device is no longer active
    failed,
};

enum class PowerAction : uint32_t { down = 0, coldReset = 1, warmReset = 2 };

using DeviceHandle = void*;

// Opens the slot's stream device; the driver lets one client open it at a time.
DeviceResult OpenSlotDevice(const std::u16string& deviceName, DeviceHandle* handle);
void CloseSlotDevice(DeviceHandle handle);

DeviceResult PowerCard(DeviceHandle handle, PowerAction action, std::vector<uint8_t>* atr);
// `protocols` is a mask of T=0 (1) and T=1 (2); `cardRate` asks the card's own rate (TA1) in the
// PPS, else the default rate.
DeviceResult SelectProtocol(DeviceHandle handle, uint32_t protocols, bool cardRate, uint32_t* selected);
DeviceResult ReadCardState(DeviceHandle handle, uint32_t* state);
bool IsCardPresentState(uint32_t state);
// The response APDU, at most `room` bytes, without the protocol header.
DeviceResult TransmitApdu(DeviceHandle handle, uint32_t protocol, const uint8_t* command, uint32_t length,
                          uint32_t room, std::vector<uint8_t>* response);
DeviceResult GetAttribute(DeviceHandle handle, uint32_t tag, uint8_t* value, uint32_t room, uint32_t* length);
DeviceResult SetAttribute(DeviceHandle handle, uint32_t tag, const uint8_t* value, uint32_t length);
DeviceResult ControlDevice(DeviceHandle handle, uint32_t code, const uint8_t* input, uint32_t inputLength,
                           uint8_t* output, uint32_t outputLength, uint32_t* returned);

// Card waits, served by the driver's card-tracking: clear a pending change, then wait until the
// card leaves (when `present`) or arrives. CancelCardWait ends such a wait from another thread.
DeviceResult ResetCardWait(DeviceHandle handle);
DeviceResult WaitForCardChange(DeviceHandle handle, bool present);
void CancelCardWait(DeviceHandle handle);

// The stream device's control code for a smart-card function number (SCARD_CTL_CODE on the
// device), whether a code is one of the card-wait controls the handler keeps to itself, and the
// function number of the vendor escape to the reader.
uint32_t DeviceControlCode(uint32_t function);
bool IsCardWaitCode(uint32_t code);
constexpr uint32_t kEscapeFunction = 3500;

}  // namespace ifd
