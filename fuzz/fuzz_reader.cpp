/*
 * Builds a simulated card reader from fuzz input, lets the model's driver attach to it over the
 * emulated bus, and drives that driver through its stream entry points while answers, cards and
 * resources are disturbed. The drivers must be installed before a reader is constructed. The
 * constructor shapes and plugs the reader, then opens the resulting devices; the call methods draw
 * one of these slots and do nothing when its handle is 0. A failed control call must leave a last
 * error. The destructor closes what is still open before it unplugs. Entry points, model
 * configurations and the waiting thread are shared by the whole process.
 */
#include "fuzz_reader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fuzz_check.h"
#include "platform_resources.h"
#include "platform_test.h"
#include "reader_models.h"
#include "tpdu_slot_protocol.h"
#include "usb_bus.h"
#include "winsmcrd.h"

namespace {

// The clock of the driver's own threads (the run's thread is on settled time): a card-tracking
// thread's 100 ms pass lasts 10 ms, so an idle one costs next to nothing, and the 1000 ms a
// device's removal waits for it at most lasts 100 ms.
const DWORD kFuzzClockCompression = 10;
// One slot; two CCID interfaces; a contactless and three SAM slots on one interface; contact,
// contactless and SAM slots on one interface with two tracked slots; a contact slot and a SAM
// slot (bSlot 2) on two interfaces.
const char* const kModels[] = {"q30u", "q30uk", "q60ua1", "q30uc3", "q30uc"};
const DWORD kLevels[] = {kSimLevelTpdu, kSimLevelShortApdu, kSimLevelExtendedApdu};
const DWORD kMessageLengths[] = {271, 65546, 64, 1034};
const DWORD kVendorEscape = 0x3136B0;
const DWORD kCancelCardWait = 0x310040;
const DWORD kResetCardWait = 0x310044;
const unsigned kNotifySlotChange = 0x50;
// Stored as the last error before a control call, so that a failure which never set one can be
// told from a failure that did.
const DWORD kLastErrorSentinel = 0x5EA1;
const DWORD kMaxOutput = 70000;

const DWORD kKnownCodes[] = {IOCTL_SMARTCARD_POWER,        IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
                             IOCTL_SMARTCARD_CONFISCATE,   IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
                             IOCTL_SMARTCARD_SWALLOW,      IOCTL_SMARTCARD_SET_PROTOCOL,  IOCTL_SMARTCARD_GET_STATE,
                             IOCTL_SMARTCARD_GET_LAST_ERROR, kVendorEscape,               kResetCardWait,
                             IOCTL_SMARTCARD_IS_PRESENT,   IOCTL_SMARTCARD_IS_ABSENT,     kCancelCardWait};

const DWORD kAttributes[] = {SCARD_ATTR_VENDOR_NAME,        SCARD_ATTR_VENDOR_IFD_TYPE,     SCARD_ATTR_VENDOR_IFD_VERSION,
                             SCARD_ATTR_VENDOR_IFD_SERIAL_NO, SCARD_ATTR_CHANNEL_ID,       SCARD_ATTR_ASYNC_PROTOCOL_TYPES,
                             SCARD_ATTR_DEFAULT_CLK,        SCARD_ATTR_MAX_CLK,             SCARD_ATTR_DEFAULT_DATA_RATE,
                             SCARD_ATTR_MAX_DATA_RATE,      SCARD_ATTR_MAX_IFSD,            SCARD_ATTR_POWER_MGMT_SUPPORT,
                             SCARD_ATTR_CHARACTERISTICS,    SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_ATTR_CURRENT_CLK,
                             SCARD_ATTR_CURRENT_F,          SCARD_ATTR_CURRENT_D,           SCARD_ATTR_CURRENT_N,
                             SCARD_ATTR_CURRENT_W,          SCARD_ATTR_CURRENT_IFSC,        SCARD_ATTR_CURRENT_IFSD,
                             SCARD_ATTR_CURRENT_BWT,        SCARD_ATTR_CURRENT_CWT,         SCARD_ATTR_CURRENT_EBC_ENCODING,
                             SCARD_ATTR_ICC_PRESENCE,       SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_ATTR_ATR_STRING,
                             SCARD_ATTR_ICC_TYPE_PER_ATR,   SCARD_ATTR_DEVICE_UNIT,         SCARD_ATTR_SUPRESS_T1_IFS_REQUEST};

// An input that has run out picks entry 0. With the 15 entries of kKnownCodes, a byte of 17 picks
// index 2, IOCTL_SMARTCARD_SET_ATTRIBUTE. One byte is drawn, so entries past the 256th could not
// be reached.
template <typename T, size_t N>
T Pick(FuzzInput& input, const T (&table)[N]) {
    return table[input.Below(N)];
}

// Low byte first, the layout the driver reads from its buffers: 0x3136B0 becomes B0 36 31 00.
std::vector<BYTE> Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// Widens char by char without decoding, which is right only for ASCII text such as the model
// names.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The cast is unchecked: Entry must match the signature of the exported function, or the call
// through it is undefined.
template <typename Entry>
Entry Find(HMODULE library, LPCWSTR name) {
    Entry entry = reinterpret_cast<Entry>(GetProcAddress(library, name));
    FUZZ_CHECK(entry != nullptr, "driver entry point missing");
    return entry;
}

StreamEntries LoadEntries(const std::string& model) {
    HMODULE library = LoadLibrary((Wide(model) + u".dll").c_str());
    FUZZ_CHECK(library != nullptr, "cannot load the driver of " + model);
    StreamEntries entries;
    entries.open = Find<PFN_DEVICE_OPEN>(library, u"SCR_Open");
    entries.close = Find<PFN_DEVICE_CLOSE>(library, u"SCR_Close");
    entries.ioControl = Find<PFN_DEVICE_IOCONTROL>(library, u"SCR_IOControl");
    entries.read = Find<DWORD (*)(DWORD_PTR, LPVOID, DWORD)>(library, u"SCR_Read");
    entries.write = Find<DWORD (*)(DWORD_PTR, LPCVOID, DWORD)>(library, u"SCR_Write");
    entries.seek = Find<DWORD (*)(DWORD_PTR, LONG, WORD)>(library, u"SCR_Seek");
    entries.powerUp = Find<void (*)(DWORD_PTR)>(library, u"SCR_PowerUp");
    entries.powerDown = Find<void (*)(DWORD_PTR)>(library, u"SCR_PowerDown");
    // The library stays loaded for the process: the reference is kept on purpose.
    return entries;
}

// Each model's entry points, looked up once per process.
const StreamEntries& EntriesOf(const std::string& model) {
    static std::mutex lock;
    static std::map<std::string, StreamEntries> loaded;
    // Held while the library loads too, so two threads asking for the same model cannot both load
    // it.
    std::lock_guard<std::mutex> held(lock);
    auto found = loaded.find(model);
    if (found == loaded.end()) {
        found = loaded.emplace(model, LoadEntries(model)).first;
    }
    // The reference outlives the lock because map entries stay in place when others are added, and
    // none is erased.
    return found->second;
}

// One byte shapes the card: bit 0 picks the ATR, bits 1 to 3 must all be set for a mute card, bits
// 4 and 5 give the PPS mode, bit 6 refuses IFS requests. So 0x5E is a mute card with the T=1 ATR,
// PPS mode 1 and IFS requests refused.
std::shared_ptr<SimIsoCard> CardFrom(FuzzInput& input) {
    SimIsoCardConfig config;
    const uint8_t shape = input.Byte();
    config.atr = (shape & 1) ? SimT0CardAtr() : SimT1CardAtr();
    config.mute = (shape & 0x0E) == 0x0E;
    config.pps = static_cast<SimPpsMode>((shape >> 4) & 3);
    config.refuseIfsRequests = (shape & 0x40) != 0;
    return std::make_shared<SimIsoCard>(config);
}

// The thread the card waits run on: one for the process, which takes one call at a time, so that
// a run does not pay for starting and ending a thread per wait.
class WaitingThread {
public:
    // Once detached, the thread cannot be joined and keeps using this object, so the object must
    // never be destroyed.
    WaitingThread() : thread_([this] { Serve(); }) { thread_.detach(); }

    // There is room for one call only: a second Start before Join could overwrite a call not yet
    // taken. Setting busy_ under the same lock as call_ keeps a Join that follows at once from
    // returning before the call has run.
    void Start(std::function<void()> call) {
        std::lock_guard<std::mutex> held(lock_);
        call_ = std::move(call);
        busy_ = true;
        changed_.notify_all();
    }
    void Join() {
        std::unique_lock<std::mutex> held(lock_);
        // Waits on busy_ rather than call_, because call_ is already emptied while the call is
        // still running.
        changed_.wait(held, [this] { return !busy_; });
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> held(lock_);
        for (;;) {
            // The predicate also catches a Start that came before this thread began to wait, whose
            // notification would otherwise be lost.
            changed_.wait(held, [this] { return call_ != nullptr; });
            std::function<void()> call = std::move(call_);
            // A moved-from std::function has an unspecified value, so without this reset the wait
            // above could pass again with no new call.
            call_ = nullptr;
            held.unlock();
            call();
            held.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> call_;
    bool busy_ = false;
    // Declared last: members are built in declaration order, and Serve may use the lock, the
    // condition and the call as soon as the thread starts.
    std::thread thread_;
};

WaitingThread& Waiter() {
    static WaitingThread* waiter = new WaitingThread;  // never destroyed: it serves until the exit
    return *waiter;
}

}  // namespace

void FuzzDriversInstall() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform_test::SetClockCompression(kFuzzClockCompression);
        // The run's one thread plugs, drives and unplugs every reader: the attach, the activations,
        // the unplug and the completion routines its waits need run on it, without hand-overs.
        usb_bus::SetHostWorkOnCallingThread(true);
        // Covers the whole table up front, since the input picks a model only later, in each run.
        for (const char* model : kModels) {
            FUZZ_CHECK(usb_bus::InstallClientDriver((Wide(model) + u".dll").c_str()), "cannot install " + std::string(model));
        }
        // The drivers introduce their readers through it; without it the introduction would fail
        // quietly (it is advisory) and the introduce/forget paths would go unsearched.
        FUZZ_CHECK(LoadLibrary(u"WINSCARD.DLL") != NULL, "the PC/SC library WINSCARD.DLL cannot be loaded");
    });
}

// The setting belongs to the calling thread, so the object must be destroyed on the thread that
// created it.
SettledTime::SettledTime() {
    platform_test::SetSettledTimeOnThisThread(usb_bus::WaitForCompletionRoutines);
}

SettledTime::~SettledTime() {
    platform_test::SetSettledTimeOnThisThread(nullptr);
}

// StreamCall applies this to codes drawn raw from the input as well as to table picks. The cancel
// and reset codes are not waits and take the ordinary path through Call.
bool IsCardWait(DWORD code) {
    return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT;
}

const char* PickModel(FuzzInput& input) {
    return Pick(input, kModels);
}

const SimReaderConfig& FuzzModelConfig(const std::string& model) {
    static std::mutex lock;
    static std::map<std::string, SimReaderConfig> built;
    std::lock_guard<std::mutex> held(lock);
    auto found = built.find(model);
    if (found == built.end()) {
        const ReaderModel* profile = FindReaderModel(model);
        FUZZ_CHECK(profile != nullptr, "unknown model " + model);
        found = built.emplace(model, ReaderModelConfig(*profile)).first;
    }
    return found->second;
}

// The order of the draws gives the input bytes their meaning: model, level, message length,
// presence bits, then a shape byte per inserted card. The bytes 04 01 00 05 select q30uc, the
// short APDU level and a message length of 271, with cards in slots 0 and 2 where the model has
// them.
FuzzReader::FuzzReader(FuzzInput& input) {
    model_ = PickModel(input);
    // A copy, because the shared configuration of the model must stay unaltered for later runs.
    SimReaderConfig config = FuzzModelConfig(model_);
    const DWORD level = Pick(input, kLevels);
    const DWORD messageLength = Pick(input, kMessageLengths);
    for (SimInterface& usbInterface : config.interfaces) {
        // The level bits of the profile are cleared first; otherwise the picked level would be
        // mixed with the model's own.
        usbInterface.ccid.dwFeatures = (usbInterface.ccid.dwFeatures & ~0x00070000u) | level;
        usbInterface.ccid.dwMaxCCIDMessageLength = messageLength;
    }
    slotCount_ = config.slotCount;
    reader_ = std::make_unique<SimCcidReader>(config);
    reader_->SetRecording(false);  // nothing reads the reader's records
    for (const SimInterface& usbInterface : config.interfaces) {
        for (BYTE slot : usbInterface.slots) {
            // Taken from the altered descriptor, so the slot protocol sees the picked level and
            // message length, not the profile's.
            reader_->SetSlotProtocol(slot, SlotProtocolFor(usbInterface.ccid));
        }
    }
    const uint8_t present = input.Byte();
    for (unsigned slot = 0; slot < slotCount_; ++slot) {
        if ((present >> slot) & 1) {
            reader_->InsertCard(static_cast<BYTE>(slot), CardFrom(input));
        }
    }
    entries = EntriesOf(model_);
    reader_->Plug();
    // The device list below is read only after the attach work is done; read earlier, it could
    // miss devices.
    usb_bus::WaitForAttachWork();
    // Takes whatever devices are active, so only one reader may be plugged at a time. A refused
    // open is kept with handle 0, and a failed attach can leave the list empty; the call methods
    // check for both.
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        const DWORD_PTR open = entries.open(device.context, GENERIC_READ | GENERIC_WRITE, 0);
        slots.push_back({device.context, open});
    }
}

FuzzReader::~FuzzReader() {
    for (const Slot& slot : slots) {
        // The handle is also 0 after a card wait closed it without a new open, and must not be
        // closed twice.
        if (slot.open != 0) {
            FUZZ_CHECK(entries.close(slot.open), "SCR_Close refused an open handle");
        }
    }
    reader_->Unplug();
    usb_bus::WaitForAttachWork();
    // Armed failures stay in force through the close and the unplug, so they can strike there too.
    // They are withdrawn here because they would otherwise reach into the next run.
    ClearFailures();
    ClearPlatformRecords();
}

// The caller asks for noOutput only with a length of 0, as outLength is passed on unchanged while
// the buffer is left empty.
void FuzzReader::Call(size_t slot, DWORD code, std::vector<BYTE> in, bool noInput, DWORD outLength, bool noOutput) {
    std::vector<BYTE> out(noOutput ? 0 : outLength, 0xEE);
    // Starts above any output length in use, so a success that never writes the count fails the
    // check below.
    DWORD returned = 0xFFFFFFFF;
    SetLastError(kLastErrorSentinel);
    const BOOL ok = entries.ioControl(slots[slot].open, code, noInput ? nullptr : in.data(),
                                      static_cast<DWORD>(in.size()), noOutput ? nullptr : out.data(), outLength,
                                      &returned);
    if (ok) {
        FUZZ_CHECK(returned <= outLength, "control code " + std::to_string(code) + " returned " +
                                              std::to_string(returned) + " bytes into " + std::to_string(outLength));
    } else {
        const DWORD error = GetLastError();
        FUZZ_CHECK(error != kLastErrorSentinel && error != ERROR_SUCCESS,
                   "control code " + std::to_string(code) + " failed without a status");
    }
}

// The low three bits of kind choose the call: 0 for read, write and seek, 1 for a power cycle, the
// rest for a control code. The higher bits bend the arguments: 0x2A sends a raw code with up to
// 1099 input bytes and up to 599 bytes of output room. Slot and kind are drawn before the handle
// is checked, so a step on a closed slot still uses up input.
void FuzzReader::StreamCall(FuzzInput& input) {
    if (slots.empty()) {
        return;
    }
    const size_t slot = input.Below(static_cast<uint32_t>(slots.size()));
    const uint8_t kind = input.Byte();
    if (slots[slot].open == 0) {
        return;
    }
    switch (kind & 7) {
    case 0: {  // read, write, seek: the stream calls a smart-card driver does not serve
        BYTE buffer[16] = {};
        entries.read(slots[slot].open, (kind & 8) ? nullptr : buffer, input.Byte());
        entries.write(slots[slot].open, (kind & 8) ? nullptr : buffer, input.Byte());
        entries.seek(slots[slot].open, static_cast<LONG>(input.Dword()), input.Word());
        return;
    }
    case 1:
        // The power entry points take the device instance, not the open handle.
        entries.powerDown(slots[slot].instance);
        entries.powerUp(slots[slot].instance);
        return;
    default:
        break;
    }
    const DWORD code = (kind & 8) ? input.Dword() : Pick(input, kKnownCodes);
    if (IsCardWait(code)) {
        CardWaitEndedElsewhere(slot, code, input);
        return;
    }
    std::vector<BYTE> in;
    if (code == IOCTL_SMARTCARD_GET_ATTRIBUTE || code == IOCTL_SMARTCARD_SET_ATTRIBUTE) {
        in = Dword((kind & 0x10) ? input.Dword() : Pick(input, kAttributes));
    }
    const std::vector<BYTE> more = input.Bytes((kind & 0x20) ? input.Word() % 1100 : input.Byte() % 40);
    in.insert(in.end(), more.begin(), more.end());
    const DWORD outLength = (kind & 0x40) ? input.Dword() % kMaxOutput : input.Word() % 600;
    // A null pointer is passed only together with a length of 0, for input and output alike.
    Call(slot, code, in, in.empty() && (kind & 0x80), outLength, outLength == 0 && (kind & 0x80));
}

void FuzzReader::CardWaitEndedElsewhere(size_t slot, DWORD code, FuzzInput& input) {
    const uint8_t how = input.Byte();
    // Copied, because the slot's handle may be replaced below while the waiting thread is still
    // using this one.
    const DWORD_PTR open = slots[slot].open;
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    // Atomic because it is polled before Join; ok and error are plain and may be read only after
    // Join, whose lock orders the accesses.
    std::atomic<bool> ended{false};
    const PFN_DEVICE_IOCONTROL ioControl = entries.ioControl;
    Waiter().Start([&] {
        DWORD returned = 0;
        // The last error is kept per thread, so it is both set and read on the thread that makes
        // the call.
        SetLastError(kLastErrorSentinel);
        ok = ioControl(open, code, nullptr, 0, nullptr, 0, &returned);
        error = GetLastError();
        ended = true;
    });
    // Sooner or later after the wait began, as the input says (at most about a tenth of a
    // millisecond, several times what handing the call to the waiting thread takes).
    if (how & 2) {
        // The upper six bits give 0 to 126 microseconds, and bit 7 doubles as the reopen choice.
        // With how at 0x83 the delay is 64 microseconds, then the handle is closed and opened
        // again.
        std::this_thread::sleep_for(std::chrono::microseconds((how >> 2) * 2));
    }
    DWORD returned = 0;
    bool reopened = false;
    if (how & 1) {
        FUZZ_CHECK(entries.close(open), "SCR_Close refused an open handle during a card wait");
        slots[slot].open = (how & 0x80) ? entries.open(slots[slot].instance, GENERIC_READ | GENERIC_WRITE, 0) : 0;
        reopened = slots[slot].open != 0;
    } else {
        FUZZ_CHECK(entries.ioControl(open, kCancelCardWait, nullptr, 0, nullptr, 0, &returned),
                   "the cancel of a card wait failed");
    }
    // A wait whose call began only after the close and the new open belongs to the new client,
    // which cancels it as an application would.
    while (reopened && !ended) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        // Repeated until the wait ends, since a single cancel could come before the late call has
        // begun.
        entries.ioControl(slots[slot].open, kCancelCardWait, nullptr, 0, nullptr, 0, &returned);
    }
    // Must come before any return: the call on the other thread writes to locals of this function.
    Waiter().Join();
    FUZZ_CHECK(ok || (error != kLastErrorSentinel && error != ERROR_SUCCESS), "a card wait failed without a status");
}

void FuzzReader::WellFormedCall(FuzzInput& input) {
    if (slots.empty()) {
        return;
    }
    const size_t slot = input.Below(static_cast<uint32_t>(slots.size()));
    if (slots[slot].open == 0) {
        return;
    }
    switch (input.Below(5)) {
    case 0:
        // The values 0, 1 and 2 ask for power down, cold reset and warm reset.
        Call(slot, IOCTL_SMARTCARD_POWER, Dword(input.Below(3)), false, 64, false);
        return;
    case 1:
        // Adding 1 avoids an empty mask: 1 is T=0, 2 is T=1 and 3 offers both.
        Call(slot, IOCTL_SMARTCARD_SET_PROTOCOL, Dword(1u + input.Below(3)), false, 4, false);
        return;
    case 2: {  // a transmit under the T=0 or T=1 header, with an APDU of any length
        const DWORD protocol = input.Flag() ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        std::vector<BYTE> in = Dword(protocol);
        // The header is the protocol followed by its own size, 8 bytes in all.
        const std::vector<BYTE> header = Dword(8);
        in.insert(in.end(), header.begin(), header.end());
        const size_t apduLength = input.Flag() ? input.Word() % 33000 : input.Byte();
        std::vector<BYTE> apdu = input.Bytes(apduLength);
        // Pads when the input ends early, so the APDU keeps its drawn length: 200 with 12 bytes
        // left gives 12 input bytes and 188 of 0x42.
        apdu.resize(apduLength, 0x42);
        in.insert(in.end(), apdu.begin(), apdu.end());
        Call(slot, IOCTL_SMARTCARD_TRANSMIT, in, false, input.Flag() ? 66000 : 300, false);
        return;
    }
    case 3:
        Call(slot, kVendorEscape, input.SizedBytes(), false, input.Word() % 600, false);
        return;
    default:
        Call(slot, IOCTL_SMARTCARD_GET_ATTRIBUTE, Dword(Pick(input, kAttributes)), false, 64, false);
        return;
    }
}

// Calls no driver entry point itself; what it arms, queues or moves is met by the driver's later
// work. The interface is drawn for each kind, even for those that do not use it.
void FuzzReader::BendReader(FuzzInput& input) {
    const uint8_t kind = input.Byte();
    const BYTE iface = static_cast<BYTE>(input.Below(static_cast<uint32_t>(reader_->Config().interfaces.size())));
    switch (kind % 6) {
    case 0: {
        SimAnswerFault fault;
        // Each bit enables one field and only then consumes its bytes: 0x14 takes one byte for the
        // status and four for the announced length, and leaves the rest as they are by default.
        const uint8_t fields = input.Byte();
        if (fields & 1) fault.messageType = input.Byte();
        // The signed cast lets the sequence move backwards too: 0xFF is a shift of -1.
        if (fields & 2) fault.sequenceShift = static_cast<int8_t>(input.Byte());
        if (fields & 4) fault.status = input.Byte();
        if (fields & 8) fault.error = input.Byte();
        if (fields & 16) fault.announcedLength = input.Dword();
        fault.timeExtensions = (fields & 32) ? input.Below(6) : 0;
        if (fields & 64) fault.trailingBytes = input.SizedBytes(80);
        fault.dropped = (fields & 128) != 0 && input.Flag();
        reader_->FaultNextAnswer(fault);
        return;
    }
    case 1: {
        SimTransferFault fault;
        fault.kind = static_cast<SimTransferFaultKind>(input.Below(4));
        fault.usbError = input.Flag() ? USB_STALL_ERROR : input.Dword();
        fault.bytes = input.Byte();
        // The driver waits for a bulk-out transfer as long as the host driver lets it run (until
        // the unplug), so a bulk-out that never completes would only stop the target.
        const SimPipe pipe = static_cast<SimPipe>(input.Below(3));
        if (pipe == SimPipe::bulkOut && fault.kind == SimTransferFaultKind::neverComplete) {
            fault.kind = SimTransferFaultKind::usbError;
        }
        reader_->FaultNextTransfer(pipe, fault, iface);
        return;
    }
    case 2:
        reader_->QueueRawAnswer(input.Bytes(input.Word() % 300), iface);
        return;
    case 3: {
        const BYTE slot = static_cast<BYTE>(input.Below(slotCount_));
        reader_->RemoveCard(slot);
        if (input.Flag()) {
            reader_->InsertCard(slot, CardFrom(input));
        }
        return;
    }
    case 4: {  // a message on the interrupt pipe: mostly RDR_to_PC_NotifySlotChange, any bitmap
        std::vector<BYTE> message = input.Bytes(input.Below(6));
        // A first byte with the top bit set is turned into the slot-change type, so 0x9C becomes
        // 0x50 while 0x51 stays. The check for an empty message guards the access.
        if (!message.empty() && (message[0] & 0x80)) {
            message[0] = kNotifySlotChange;
        }
        reader_->QueueRawNotification(std::move(message), iface);
        return;
    }
    default:
        ArmFailure(input);
        return;
    }
}

// Both bytes are drawn even when nothing is armed. Events and threads get a shorter range than
// allocations: kind 6 with skip 37 selects event creation with a skip of 5.
bool ArmFailure(FuzzInput& input) {
    const uint8_t kind = input.Byte();
    const unsigned skip = input.Byte();
    switch (kind % 4) {
    case 1:
        platform_test::FailAllocationAfter(skip);
        return true;
    case 2:
        platform_test::FailCreationAfter(platform_test::KernelCreation::event, skip % 16);
        return true;
    case 3:
        platform_test::FailCreationAfter(platform_test::KernelCreation::thread, skip % 8);
        return true;
    default:
        return false;
    }
}

void ClearFailures() {
    platform_test::ClearAllocationFailures();
    platform_test::ClearCreationFailures();
}
