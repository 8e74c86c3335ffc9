// Controls of the emulated platform that only tests use: the compressed clock and the record of
// the durations asked for, the heap's live-allocation count and allocation failures, resume
// notifications, the calling process, the registry, libraries, the device manager's devices and
// the reader names introduced to PC/SC.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <msgqueue.h>
#include <pkfuncs.h>
#include <pm.h>

namespace platform_test {

// Runs every sleep and timed wait `factor` times faster (1 = real time; 0 counts as 1). The
// durations asked for are recorded unchanged; a wait already begun keeps the pace it began with.
// GetTickCount runs on the compressed clock and stays continuous across a change.
void SetClockCompression(DWORD factor);
DWORD ClockCompression();
// Settled time for the calling thread: its Sleep returns at once, and a timed wait that finds
// nothing set calls `settle` (which returns once everything that could still set an object for
// this thread has done so), then answers what is set or WAIT_TIMEOUT, without waiting out the
// time. Durations are recorded as usual. For a thread that alone drives the devices whose
// answers it waits for; NULL puts the thread back on the compressed clock. A wait for the end of
// a thread keeps the compressed clock: a thread ends in its own time, which no settling brings on.
void SetSettledTimeOnThisThread(void (*settle)());
// The durations (ms) of every Sleep and every timed wait since the last clear, in the order they
// were asked for, from all threads. INFINITE and 0 (a poll) are not recorded.
std::vector<DWORD> RequestedDurations();
void ClearRequestedDurations();

// Blocks obtained from LocalAlloc and not yet released.
long LiveAllocations();
// The next `count` calls of LocalAlloc fail (return NULL).
void FailNextAllocations(unsigned count);
// The allocation after the next `skip` successful ones fails (one failure only).
void FailAllocationAfter(unsigned skip);
// Withdraws both kinds of planned failure.
void ClearAllocationFailures();

// Kernel objects (events, threads, message queues, notification handles) not yet closed.
long LiveHandles();
// Threads made by CreateThread whose start routine has not returned yet.
long LiveThreads();

// Kernel object creations that can be made to fail.
enum class KernelCreation { event = 0, thread = 1 };
// The creation of that kind after the next `skip` successful ones fails (one failure only):
// CreateEvent or CreateThread answers NULL with ERROR_NOT_ENOUGH_MEMORY.
void FailCreationAfter(KernelCreation kind, unsigned skip);
// Whether the planned failure of that kind has not come yet.
bool CreationFailurePending(KernelCreation kind);
// Withdraws the planned failures of both kinds.
void ClearCreationFailures();

// Posts a resume notice to every queue registered with RequestPowerNotifications for PBT_RESUME:
// one 4-byte message holding the DWORD PBT_RESUME, read with no flags. A full queue, or one whose
// cbMaxMessage is below 4, loses the notice.
void PostResume();

// ---- Calling process ------------------------------------------------------------------------
// Calls made by the current thread from now on come from process `processId`: inside them
// GetCallerVMProcessId answers it. 0 makes them come from this process again.
void SetCallerProcessId(DWORD processId);
// What GetCallerVMProcessId answers on the current thread.
DWORD CallerProcessId();

// Makes the current thread's calls come from another process for the life of the object.
class ScopedCallerProcess {
public:
    explicit ScopedCallerProcess(DWORD processId) : previous_(CallerProcessId()) { SetCallerProcessId(processId); }
    ~ScopedCallerProcess() { SetCallerProcessId(previous_); }
    ScopedCallerProcess(const ScopedCallerProcess&) = delete;
    ScopedCallerProcess& operator=(const ScopedCallerProcess&) = delete;

private:
    DWORD previous_;
};

// ---- Registry -----------------------------------------------------------------------------
// The names of the keys directly below HKEY_LOCAL_MACHINE\path (as first created), in
// case-insensitive order; empty when there is no such key.
std::vector<std::u16string> RegistrySubKeys(LPCWSTR path);
// Key handles opened and not yet closed.
long OpenRegistryKeys();
// Empties the registry; handles still open on its keys answer ERROR_KEY_DELETED.
void ClearRegistry();

// ---- Libraries ----------------------------------------------------------------------------
// While `fails` holds, LoadLibrary of `name` (any form LoadLibrary accepts) fails with
// ERROR_MOD_NOT_FOUND; a library already loaded stays loaded.
void SetLibraryLoadFails(LPCWSTR name, bool fails);
// The file a loaded module was mapped from; empty for a handle that is not a loaded module.
std::string LibraryFile(HMODULE module);
// LoadLibrary calls of `name` not yet matched by FreeLibrary.
long LibraryReferences(LPCWSTR name);

// ---- Device manager -----------------------------------------------------------------------
struct ActiveDevice {
    HANDLE handle;               // as ActivateDeviceEx answered it
    std::u16string name;         // "SCR1:"
    std::u16string activeKey;    // "Drivers\Active\01"
    std::u16string driverKey;    // as given to ActivateDeviceEx
    DWORD_PTR context;           // what the driver's Init answered
};
// The active devices, in activation order.
std::vector<ActiveDevice> ActiveDevices();
// The activation after the next `skip` ones fails before anything is loaded: ActivateDeviceEx
// answers NULL with ERROR_NOT_ENOUGH_MEMORY. One failure only.
void FailActivationAfter(unsigned skip);
void ClearActivationFailures();

// ---- Reader names introduced to PC/SC -----------------------------------------------------
struct IntroducedReader {
    std::u16string readerName;
    std::u16string deviceName;
};
// The names introduced and not yet forgotten, in the order of introduction.
std::vector<IntroducedReader> IntroducedReaders();

struct ReaderRegistration {
    bool introduced;             // SCardIntroduceReaderW; false for SCardForgetReaderW
    std::u16string readerName;
    std::u16string deviceName;   // empty for a withdrawal
    LONG result;                 // what the call answered
};
// Every introduction and withdrawal since the process started (or the log was last cleared), with
// its answer.
std::vector<ReaderRegistration> ReaderRegistrationLog();
// Long runs that plug readers again and again clear the log now and then.
void ClearReaderRegistrationLog();
// While set, SCardIntroduceReaderW refuses every name (SCARD_E_NO_SERVICE).
void RefuseReaderIntroductions(bool refuse);

}  // namespace platform_test
