// pcsc-lite's IFD handler interface (ifdhandler.h, API version 3) over the driver's stream
// devices. One channel is one reader.conf entry: a reader whose slots are the driver's slot
// devices, Lun 0xXXXXYYYY naming reader XXXX, slot YYYY. Every call reaches the driver through
// the slot device's open, I/O control and close, as the device manager's clients do.
// ifdhandler.h declares the entry points without C linkage for C++.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader_source.h"
#include "slot_device.h"

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ifd::DeviceResult;

constexpr unsigned kMaxChannels = 16;  // readers one pcscd serves at most
constexpr uint32_t kPcscControlBase = 0x42000000;  // pcsc-lite's SCARD_CTL_CODE(0)
constexpr uint32_t kMaxControlFunction = 0xFFF;
constexpr uint32_t kDeviceTypeMask = 0xFFFF0000;
constexpr uint32_t kSmartCardDeviceType = 0x00310000;
constexpr uint32_t kAttributeClassMask = 0xFFFF0000;  // SCARD_ATTR_* tags have a class, TAG_IFD_* none

struct Slot {
    ifd::DeviceHandle device = nullptr;
    std::mutex atrLock;
    std::vector<uint8_t> atr;  // of the last power-up or reset; empty when unpowered
    std::atomic<bool> stopPolling{false};  // a stop not yet met by a poll; pcscd polls again after it
};

struct Channel {
    ifd::ReaderSource source;
    std::vector<std::unique_ptr<Slot>> slots;
    unsigned openSlots = 0;  // pcscd opens and closes every slot's channel; the last close ends it
};

std::mutex channelLock;
std::map<DWORD, std::shared_ptr<Channel>> channels;  // by reader number (Lun >> 16)

DWORD ReaderNumber(DWORD lun) {
    return lun >> 16;
}

DWORD SlotNumber(DWORD lun) {
    return lun & 0xFFFF;
}

// The channel and slot of a Lun; the channel stays alive while the caller holds it.
struct SlotRef {
    std::shared_ptr<Channel> channel;
    Slot* slot = nullptr;
    explicit operator bool() const { return slot != nullptr; }
};

SlotRef FindSlot(DWORD lun) {
    std::lock_guard<std::mutex> guard(channelLock);
    auto found = channels.find(ReaderNumber(lun));
    if (found == channels.end() || SlotNumber(lun) >= found->second->slots.size()) {
        return {};
    }
    return {found->second, found->second->slots[SlotNumber(lun)].get()};
}

void CloseChannelDevices(Channel& channel) {
    for (const std::unique_ptr<Slot>& slot : channel.slots) {
        slot->stopPolling = true;
        ifd::CloseSlotDevice(slot->device);  // the driver's close also ends a card wait
        slot->device = nullptr;
    }
}

void Log(const std::string& message) {
    std::fprintf(stderr, "ifd: %s\n", message.c_str());
    std::fflush(stderr);
}

RESPONSECODE Generic(DeviceResult result) {
    switch (result) {
        case DeviceResult::ok:
            return IFD_SUCCESS;
        case DeviceResult::gone:
            return IFD_NO_SUCH_DEVICE;
        case DeviceResult::timedOut:
            return IFD_RESPONSE_TIMEOUT;
        case DeviceResult::bufferTooSmall:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        default:
            return IFD_COMMUNICATION_ERROR;
    }
}

void StoreAtr(Slot& slot, const std::vector<uint8_t>& atr) {
    std::lock_guard<std::mutex> guard(slot.atrLock);
    slot.atr = atr;
}

// ---- card events ----------------------------------------------------------------------------

// pcscd's polling thread of one slot: returns when the card arrives or leaves, when `timeout` ms
// have passed (0: no limit) or when the polling is stopped. The driver's card-tracking serves the
// wait; a timer on another thread cancels it.
RESPONSECODE PollCardEvent(DWORD lun, int timeout) {
    SlotRef ref = FindSlot(lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    Slot& slot = *ref.slot;
    DeviceResult result = ifd::ResetCardWait(slot.device);
    // A stop that comes from now on cancels a wait that has not begun yet: the reset is behind us.
    // One that came before ends this poll at once.
    if (slot.stopPolling.exchange(false)) {
        return IFD_SUCCESS;
    }
    if (result != DeviceResult::ok) {
        return Generic(result);
    }
    std::mutex timerLock;
    std::condition_variable timerWake;
    bool waitEnded = false;
    std::thread timer;
    if (timeout > 0) {
        timer = std::thread([&] {
            std::unique_lock<std::mutex> lock(timerLock);
            if (!timerWake.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return waitEnded; })) {
                ifd::CancelCardWait(slot.device);
            }
        });
    }
    uint32_t state = 0;
    result = ifd::ReadCardState(slot.device, &state);
    if (result == DeviceResult::ok) {
        result = ifd::WaitForCardChange(slot.device, ifd::IsCardPresentState(state));
    }
    if (timer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(timerLock);
            waitEnded = true;
        }
        timerWake.notify_one();
        timer.join();
    }
    return result == DeviceResult::ok || result == DeviceResult::cancelled ? IFD_SUCCESS : Generic(result);
}

RESPONSECODE StopPolling(DWORD lun) {
    SlotRef ref = FindSlot(lun);
    if (!ref) {
        return IFD_SUCCESS;
    }
    ref.slot->stopPolling = true;
    ifd::CancelCardWait(ref.slot->device);
    return IFD_SUCCESS;
}

// ---- capabilities ---------------------------------------------------------------------------

RESPONSECODE PutBytes(const void* value, DWORD size, PDWORD length, PUCHAR out) {
    if (*length < size) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    if (size != 0) {
        std::memcpy(out, value, size);
    }
    *length = size;
    return IFD_SUCCESS;
}

RESPONSECODE PutByte(UCHAR value, PDWORD length, PUCHAR out) {
    return PutBytes(&value, 1, length, out);
}

template <typename Function>
RESPONSECODE PutFunction(Function function, PDWORD length, PUCHAR out) {
    void* address = reinterpret_cast<void*>(function);
    return PutBytes(&address, sizeof address, length, out);
}

RESPONSECODE AttributeResult(DeviceResult result) {
    switch (result) {
        case DeviceResult::notSupported:
            return IFD_ERROR_TAG;
        default:
            return Generic(result);
    }
}

// The features of pcsc-lite's CM_IOCTL_GET_FEATURE_REQUEST, as tag-length-value records with the
// control code in big-endian order: the driver offers the escape to the reader.
std::vector<uint8_t> FeatureList() {
    const uint32_t escape = kPcscControlBase + ifd::kEscapeFunction;
    return {FEATURE_CCID_ESC_COMMAND, 4, static_cast<uint8_t>(escape >> 24), static_cast<uint8_t>(escape >> 16),
            static_cast<uint8_t>(escape >> 8), static_cast<uint8_t>(escape)};
}

// pcsc-lite's control codes (SCARD_CTL_CODE(n) = 0x42000000 + n) name the same function numbers as
// the driver's device type; the device's own codes pass as they are. 0 for any other code.
uint32_t DeviceCode(DWORD code) {
    if ((code & kDeviceTypeMask) == kSmartCardDeviceType) {
        return static_cast<uint32_t>(code);
    }
    if (code >= kPcscControlBase && code - kPcscControlBase <= kMaxControlFunction) {
        return ifd::DeviceControlCode(static_cast<uint32_t>(code - kPcscControlBase));
    }
    return 0;
}

// ISO 7816-3 carries a case 4 short APDU over T=0 as its case 3 command, without Le: the card
// announces its answer with 61xx, which the application fetches with GET RESPONSE. pcscd hands
// the APDU over as the application wrote it, and the driver takes T=0 commands in TPDU form only.
DWORD T0CommandLength(const UCHAR* apdu, DWORD length) {
    constexpr DWORD kHeader = 5;  // CLA INS P1 P2 Lc
    if (length > kHeader + 1 && apdu[4] != 0 && length == kHeader + apdu[4] + 1) {
        return length - 1;
    }
    return length;
}

}  // namespace

// ---- channels -------------------------------------------------------------------------------

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (DeviceName == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    {
        std::lock_guard<std::mutex> guard(channelLock);
        auto found = channels.find(ReaderNumber(Lun));
        // pcscd opens the further slots of a reader under the reader's own name.
        if (SlotNumber(Lun) != 0) {
            if (found == channels.end() || SlotNumber(Lun) >= found->second->slots.size()) {
                return IFD_NO_SUCH_DEVICE;
            }
            ++found->second->openSlots;
            return IFD_SUCCESS;
        }
        if (found != channels.end() || channels.size() >= kMaxChannels) {
            return IFD_COMMUNICATION_ERROR;
        }
    }
    auto channel = std::make_shared<Channel>();
    std::string message;
    if (!ifd::AttachReaderSource(DeviceName, &channel->source, &message)) {
        Log(message);
        return IFD_NO_SUCH_DEVICE;
    }
    for (const std::u16string& name : channel->source.slots) {
        auto slot = std::make_unique<Slot>();
        const DeviceResult result = ifd::OpenSlotDevice(name, &slot->device);
        if (result != DeviceResult::ok) {
            Log(std::string(DeviceName) + ": a slot device cannot be opened");
            CloseChannelDevices(*channel);
            ifd::DetachReaderSource(channel->source);
            return Generic(result);
        }
        channel->slots.push_back(std::move(slot));
    }
    channel->openSlots = 1;
    std::lock_guard<std::mutex> guard(channelLock);
    if (!channels.emplace(ReaderNumber(Lun), channel).second) {
        CloseChannelDevices(*channel);
        ifd::DetachReaderSource(channel->source);
        return IFD_COMMUNICATION_ERROR;
    }
    return IFD_SUCCESS;
}

// Serial-style readers have no name, only a channel number: none of ours is found that way.
IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
    Log("a reader needs DEVICENAME scenario:FILE[:READER]");
    return IFD_NO_SUCH_DEVICE;
}

// Closes one slot's channel; the reader's devices close with its last slot.
IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> guard(channelLock);
        auto found = channels.find(ReaderNumber(Lun));
        if (found == channels.end()) {
            return IFD_NO_SUCH_DEVICE;
        }
        if (--found->second->openSlots != 0) {
            return IFD_SUCCESS;
        }
        channel = found->second;
        channels.erase(found);
    }
    for (const std::unique_ptr<Slot>& slot : channel->slots) {
        std::vector<uint8_t> none;
        ifd::PowerCard(slot->device, ifd::PowerAction::down, &none);
    }
    CloseChannelDevices(*channel);
    ifd::DetachReaderSource(channel->source);
    return IFD_SUCCESS;
}

// ---- capabilities ---------------------------------------------------------------------------

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (Length == nullptr || Value == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    switch (Tag) {
        case TAG_IFD_ATR: {
            std::lock_guard<std::mutex> guard(ref.slot->atrLock);
            return PutBytes(ref.slot->atr.data(), static_cast<DWORD>(ref.slot->atr.size()), Length, Value);
        }
        case TAG_IFD_SLOTS_NUMBER:
            return PutByte(static_cast<UCHAR>(ref.channel->slots.size()), Length, Value);
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return PutByte(kMaxChannels, Length, Value);
        case TAG_IFD_THREAD_SAFE:
            return PutByte(1, Length, Value);  // readers are separate devices with their own locks
        case TAG_IFD_SLOT_THREAD_SAFE:
            return PutByte(0, Length, Value);  // the slots of one reader may share its USB pipes
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
            return PutFunction(&PollCardEvent, Length, Value);
        case TAG_IFD_POLLING_THREAD_KILLABLE:
            return PutByte(0, Length, Value);  // stopped through TAG_IFD_STOP_POLLING_THREAD
        case TAG_IFD_STOP_POLLING_THREAD:
            return PutFunction(&StopPolling, Length, Value);
        default:
            break;
    }
    if ((Tag & kAttributeClassMask) == 0) {
        return IFD_ERROR_TAG;
    }
    uint32_t returned = 0;
    const DeviceResult result =
        ifd::GetAttribute(ref.slot->device, static_cast<uint32_t>(Tag), Value, static_cast<uint32_t>(*Length), &returned);
    if (result == DeviceResult::ok) {
        *Length = returned;
    }
    return AttributeResult(result);
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    if ((Tag & kAttributeClassMask) == 0) {
        return IFD_ERROR_TAG;
    }
    const DeviceResult result =
        ifd::SetAttribute(ref.slot->device, static_cast<uint32_t>(Tag), Value, Value != nullptr ? Length : 0);
    switch (result) {
        case DeviceResult::ok:
            return IFD_SUCCESS;
        case DeviceResult::notSupported:
            return IFD_ERROR_TAG;
        case DeviceResult::gone:
            return IFD_NO_SUCH_DEVICE;
        default:
            return IFD_ERROR_SET_FAILURE;
    }
}

// ---- the card -------------------------------------------------------------------------------

// PTS as asked: with PTS1 to negotiate the reader proposes the card's own rate (TA1), else the
// default rate. The driver chooses the PTS1 value itself from the ATR.
IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR, UCHAR, UCHAR) {
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    const uint32_t protocols = static_cast<uint32_t>(Protocol) & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    if (protocols == 0) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    uint32_t selected = 0;
    const DeviceResult result =
        ifd::SelectProtocol(ref.slot->device, protocols, (Flags & IFD_NEGOTIATE_PTS1) != 0, &selected);
    switch (result) {
        case DeviceResult::ok:
            return IFD_SUCCESS;
        case DeviceResult::notSupported:
        case DeviceResult::unrecognizedMedia:
            return IFD_PROTOCOL_NOT_SUPPORTED;
        case DeviceResult::gone:
            return IFD_NO_SUCH_DEVICE;
        case DeviceResult::noCard:
        case DeviceResult::wrongState:
            return IFD_COMMUNICATION_ERROR;
        default:
            return IFD_ERROR_PTS_FAILURE;
    }
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    if (AtrLength != nullptr && (Atr == nullptr || Action == IFD_POWER_DOWN)) {
        *AtrLength = 0;
    }
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    Slot& slot = *ref.slot;
    std::vector<uint8_t> atr;
    DeviceResult result = DeviceResult::failed;
    switch (Action) {
        case IFD_POWER_DOWN:
            result = ifd::PowerCard(slot.device, ifd::PowerAction::down, &atr);
            StoreAtr(slot, {});
            return result == DeviceResult::ok ? IFD_SUCCESS : Generic(result);
        case IFD_POWER_UP:
            result = ifd::PowerCard(slot.device, ifd::PowerAction::coldReset, &atr);
            break;
        case IFD_RESET:
            // A warm reset needs a powered card; an unpowered one is powered up instead.
            result = ifd::PowerCard(slot.device, ifd::PowerAction::warmReset, &atr);
            if (result != DeviceResult::ok && result != DeviceResult::noCard && result != DeviceResult::gone) {
                result = ifd::PowerCard(slot.device, ifd::PowerAction::coldReset, &atr);
            }
            break;
        default:
            return IFD_NOT_SUPPORTED;
    }
    StoreAtr(slot, atr);
    if (result != DeviceResult::ok) {
        return result == DeviceResult::gone ? IFD_NO_SUCH_DEVICE : IFD_ERROR_POWER_ACTION;
    }
    if (Atr != nullptr && AtrLength != nullptr) {
        if (*AtrLength != 0 && *AtrLength < atr.size()) {
            *AtrLength = 0;
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(Atr, atr.data(), atr.size());
        *AtrLength = static_cast<DWORD>(atr.size());
    }
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                          PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (RxLength == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    const DWORD room = *RxLength;
    *RxLength = 0;
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    if ((TxBuffer == nullptr && TxLength != 0) || (RxBuffer == nullptr && room != 0)) {
        return IFD_COMMUNICATION_ERROR;
    }
    // pcscd's header carries the protocol's number (0 for T=0, 1 for T=1), the driver's its bit.
    if (SendPci.Protocol > 1) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    const uint32_t protocol = SendPci.Protocol == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    const DWORD length = protocol == SCARD_PROTOCOL_T0 ? T0CommandLength(TxBuffer, TxLength) : TxLength;
    std::vector<uint8_t> response;
    const DeviceResult result = ifd::TransmitApdu(ref.slot->device, protocol, TxBuffer, static_cast<uint32_t>(length),
                                                  static_cast<uint32_t>(room), &response);
    switch (result) {
        case DeviceResult::ok:
            break;
        case DeviceResult::noCard:
            return IFD_ICC_NOT_PRESENT;
        case DeviceResult::wrongState:
            return IFD_PROTOCOL_NOT_SUPPORTED;
        default:
            return Generic(result);
    }
    if (response.size() > room) {
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    if (!response.empty()) {
        std::memcpy(RxBuffer, response.data(), response.size());
    }
    *RxLength = static_cast<DWORD>(response.size());
    if (RecvPci != nullptr) {
        RecvPci->Protocol = SendPci.Protocol;
        RecvPci->Length = sizeof(SCARD_IO_HEADER);
    }
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    uint32_t state = 0;
    const DeviceResult result = ifd::ReadCardState(ref.slot->device, &state);
    if (result != DeviceResult::ok) {
        return Generic(result);
    }
    if (!ifd::IsCardPresentState(state)) {
        StoreAtr(*ref.slot, {});
        return IFD_ICC_NOT_PRESENT;
    }
    return IFD_ICC_PRESENT;
}

IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                                    DWORD RxLength, LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned == nullptr) {
        return IFD_COMMUNICATION_ERROR;
    }
    *pdwBytesReturned = 0;
    SlotRef ref = FindSlot(Lun);
    if (!ref) {
        return IFD_NO_SUCH_DEVICE;
    }
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) {
        const std::vector<uint8_t> features = FeatureList();
        DWORD length = RxLength;
        const RESPONSECODE rc =
            RxBuffer == nullptr ? IFD_ERROR_INSUFFICIENT_BUFFER
                                : PutBytes(features.data(), static_cast<DWORD>(features.size()), &length, RxBuffer);
        *pdwBytesReturned = rc == IFD_SUCCESS ? length : 0;
        return rc;
    }
    const uint32_t code = DeviceCode(dwControlCode);
    // The card waits belong to pcscd's polling thread.
    if (code == 0 || ifd::IsCardWaitCode(code)) {
        return IFD_ERROR_NOT_SUPPORTED;
    }
    uint32_t returned = 0;
    const DeviceResult result =
        ifd::ControlDevice(ref.slot->device, code, TxBuffer, TxBuffer != nullptr ? static_cast<uint32_t>(TxLength) : 0,
                           RxBuffer, RxBuffer != nullptr ? static_cast<uint32_t>(RxLength) : 0, &returned);
    if (result == DeviceResult::notSupported) {
        return IFD_ERROR_NOT_SUPPORTED;
    }
    if (result == DeviceResult::ok) {
        *pdwBytesReturned = returned;
    }
    return Generic(result);
}
