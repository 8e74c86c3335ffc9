// The monitor thread of a reader: it follows the card through the driver's card waits
// (IOCTL_SMARTCARD_IS_PRESENT while the reader is empty, IOCTL_SMARTCARD_IS_ABSENT while it holds a
// card) and brings the card view up to date after each one.
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

// How often a stop repeats its cancel request while the monitor has not ended: a wait that began
// just after a cancel would otherwise never end.
constexpr DWORD kStopRetryMs = 50;
// A monitor still inside its driver after this many tries (30 s, longer than any card exchange)
// is left to end on its own; it holds its own reference to the reader.
constexpr int kStopTries = 600;

// Looks at the card; false when the device can no longer be asked.
bool LookAtCard(ResourceManager& manager, ReaderRecord& reader, bool* present) {
    std::lock_guard<std::mutex> io(reader.ioLock);
    if (!RefreshCard(manager, reader)) {
        return false;
    }
    std::lock_guard<std::mutex> held(manager.lock);
    *present = reader.card.present;
    return true;
}

DWORD MonitorThread(LPVOID parameter) {
    std::unique_ptr<ReaderRef> held(static_cast<ReaderRef*>(parameter));
    ReaderRecord& reader = **held;
    ResourceManager& manager = Manager();
    while (!reader.stopMonitor) {
        bool present = false;
        if (!LookAtCard(manager, reader, &present) || reader.stopMonitor) {
            break;
        }
        DWORD error = 0;
        // A cancelled wait is looked at again: the stop request, or a resume from suspend.
        if (!WaitForCard(reader.device, !present, &error) && error != ERROR_OPERATION_ABORTED) {
            break;
        }
    }
    return 0;
}

}  // namespace

bool StartMonitor(const ReaderRef& reader) {
    reader->stopMonitor = false;
    auto* reference = new ReaderRef(reader);
    reader->monitorThread = CreateThread(nullptr, 0, MonitorThread, reference, 0, nullptr);
    if (reader->monitorThread == nullptr) {
        delete reference;
        return false;
    }
    return true;
}

void StopMonitor(ReaderRecord& reader) {
    if (reader.monitorThread == nullptr) {
        return;
    }
    reader.stopMonitor = true;
    for (int tries = 0; tries < kStopTries; tries++) {
        CancelCardWait(reader.device);
        if (WaitForSingleObject(reader.monitorThread, kStopRetryMs) != WAIT_TIMEOUT) {
            break;
        }
    }
    CloseHandle(reader.monitorThread);
    reader.monitorThread = nullptr;
}

}  // namespace ceplatform
