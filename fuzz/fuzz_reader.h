// A simulated reader for the device-level fuzz targets: a model picked by the input (one slot,
// two CCID interfaces, four slots on one interface), its exchange level, message length and cards
// from the input, plugged into the emulated bus so that the model's driver attaches it; then each
// of its stream devices opened by calling the driver's entry points in-process. The reader's
// answers can be bent by the input (answer and transfer faults, raw answers), and cards moved.
// Closing and unplugging happen in the destructor; the target then checks the platform is clean.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ccid_reader.h"
#include "devload.h"
#include "fuzz_input.h"
#include "iso_card.h"
#include "platform_resources.h"

// The stream entry points of one driver library.
struct StreamEntries {
    PFN_DEVICE_OPEN open;
    PFN_DEVICE_CLOSE close;
    PFN_DEVICE_IOCONTROL ioControl;
    DWORD (*read)(DWORD_PTR, LPVOID, DWORD);
    DWORD (*write)(DWORD_PTR, LPCVOID, DWORD);
    DWORD (*seek)(DWORD_PTR, LONG, WORD);
    void (*powerUp)(DWORD_PTR);
    void (*powerDown)(DWORD_PTR);
};

// Compresses the platform clock and installs the drivers of the fuzzed models, once per process.
void FuzzDriversInstall();
// One of the fuzzed models, as the input says.
const char* PickModel(FuzzInput& input);
// The simulated reader of a fuzzed model as the model's profile describes it; built once per
// model and process.
const SimReaderConfig& FuzzModelConfig(const std::string& model);

// A control code the driver may block in until a card moves (IS_PRESENT, IS_ABSENT): the
// targets run it on a thread of its own and end it from theirs.
bool IsCardWait(DWORD code);

// The N-th heap allocation, event creation or thread creation from now on fails, as the input
// says (or nothing: false); ClearFailures withdraws what has not struck.
bool ArmFailure(FuzzInput& input);
void ClearFailures();

// Puts the calling thread on settled time for its lifetime.
class SettledTime {
public:
    SettledTime();
    ~SettledTime();
    SettledTime(const SettledTime&) = delete;
    SettledTime& operator=(const SettledTime&) = delete;
};

class FuzzReader {
public:
    explicit FuzzReader(FuzzInput& input);
    ~FuzzReader();
    FuzzReader(const FuzzReader&) = delete;
    FuzzReader& operator=(const FuzzReader&) = delete;

    struct Slot {
        DWORD_PTR instance;  // what SCR_Init answered
        DWORD_PTR open;      // what SCR_Open answered; 0 when refused
    };
    std::vector<Slot> slots;
    StreamEntries entries{};

    // One stream call from the input on an open slot: any control code with any buffers (a card
    // wait ended from another thread), or read/write/seek/power. Checks that a failure sets a last error and that a
    // success returns no more than the output room.
    void StreamCall(FuzzInput& input);
    // IOCTL_SMARTCARD_POWER, SET_PROTOCOL, TRANSMIT or the vendor escape with sensible buffers.
    void WellFormedCall(FuzzInput& input);
    // The next bulk-in answer or transfer bent as the input says, a card moved, a message on the
    // interrupt pipe, or a heap or kernel object failure armed.
    void BendReader(FuzzInput& input);

private:
    void Call(size_t slot, DWORD code, std::vector<BYTE> in, bool noInput, DWORD outLength, bool noOutput);
    // IS_PRESENT or IS_ABSENT on a thread of its own, ended from this one by IOCTL_CANCEL_CARD_WAIT
    // or by SCR_Close (after which the slot may be opened again); the wait must end with a status.
    void CardWaitEndedElsewhere(size_t slot, DWORD code, FuzzInput& input);
    std::string model_;
    std::unique_ptr<SimCcidReader> reader_;
    unsigned slotCount_ = 1;
};

// One run of a device-level target: the drivers installed, a reader shaped by the input plugged,
// up to maxCalls steps while the input lasts, then the unplug and the check that every pipe,
// transfer, heap block, handle, thread and reader name came back.
// The run's own thread is on settled time: it alone drives the reader, so a wait of the driver
// on it that nothing has answered once the host driver's completions have run would only run
// out, and is ended at once; the driver's other threads keep the compressed clock.
template <typename Step>
void RunReaderSession(const uint8_t* data, size_t size, int maxCalls, Step step) {
    FuzzDriversInstall();
    FuzzInput input(data, size);
    const PlatformResources before = PlatformResources::Now();
    SettledTime settled;
    {
        FuzzReader reader(input);
        for (int call = 0; call < maxCalls && !input.Empty(); ++call) {
            step(reader, input);
        }
    }
    CheckResourcesReturned(before, "after the unplug");
}
