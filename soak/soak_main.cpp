// The fault soak. Application threads open the stream devices of several simulated readers through
// the device manager, power the cards, select a protocol and send ECHO APDUs (80 EE) of random
// length, checking every successful answer byte for byte; a waiting thread sits in IS_PRESENT /
// IS_ABSENT waits; a fault thread bends the readers' answers and transfers, moves cards, closes
// the applications' handles under them and unplugs and replugs readers. A watchdog reports a call
// stuck for a minute with its thread and reader. At the end every reader is unplugged and the
// platform must hold no heap block, handle, thread, transfer, pipe or reader name of the run.
//
//   fault_soak [--apdus N] [--seed S] [--threads T] [--fault-rate faults per 100 requests]
//              [--waiter 0|1] [--late-answers 0|1]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devload.h"
#include "fuzz_check.h"
#include "platform_resources.h"
#include "platform_test.h"
#include "soak_faults.h"
#include "soak_readers.h"
#include "soak_table.h"
#include "winsmcrd.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

const DWORD kSoakClockCompression = 1000;
const int kStuckSeconds = 60;
const int64_t kWaitCancelMs = 1000;
const int kTransmitsPerSession = 8;
const DWORD kResetCardWait = 0x310044;

struct Options {
    uint64_t apdus = 100000;
    uint64_t seed = 0;
    unsigned threads = 4;
    // Faults injected per 100 APDUs, on average (0: none, a baseline run).
    unsigned faultRate = 20;
    bool waiter = true;  // a thread in card waits
    bool lateAnswers = true;  // stalled bulk-in transfers, whose answers arrive late
};

// What each thread is doing, for the watchdog.
struct Activity {
    std::atomic<bool> busy{false};
    std::atomic<int64_t> since{0};
    std::atomic<const char*> what{""};
    std::atomic<int> reader{-1};
};

struct Soak {
    Options options;
    std::vector<std::unique_ptr<SoakReader>> readers;
    SoakTable table;
    std::atomic<uint64_t> apdus{0};
    std::atomic<uint64_t> requests{0};  // every control request, APDUs included
    std::atomic<uint64_t> wrongAnswers{0};
    std::atomic<bool> stop{false};
    std::vector<Activity> activities;
    // Handles the fault thread may close under their users: whoever swaps one out closes it.
    std::vector<std::atomic<HANDLE>> handles;
    std::mutex reportLock;
};

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

class Watch {
public:
    Watch(Activity& activity, const char* what, int reader) : activity_(activity) {
        activity_.what = what;
        activity_.reader = reader;
        activity_.since = Now();
        activity_.busy = true;
    }
    ~Watch() { activity_.busy = false; }

private:
    Activity& activity_;
};

Bytes Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// One control request; `status` is 0 on success, else the last error.
bool Control(HANDLE device, DWORD code, const Bytes& input, DWORD outputLength, Bytes* output, DWORD* status,
             std::atomic<uint64_t>* requests) {
    ++*requests;
    Bytes in = input;
    output->assign(outputLength, 0xEE);
    DWORD returned = 0;
    SetLastError(0x5EA1);
    const BOOL ok = DeviceIoControl(device, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                    output->empty() ? nullptr : output->data(), outputLength, &returned, nullptr);
    *status = ok ? 0 : GetLastError();
    FUZZ_CHECK(ok || (*status != 0 && *status != 0x5EA1),
               "control code " + std::to_string(code) + " failed without a status (" + std::to_string(*status) + ")");
    FUZZ_CHECK(!ok || returned <= outputLength, "more bytes returned than the output holds");
    output->resize(ok ? returned : 0);
    return ok;
}

// T=0 carries no Le after the data: the card then answers 61 xx and the data comes with GET
// RESPONSE.
Bytes EchoApdu(const Bytes& data, bool extended, bool withLe) {
    Bytes apdu = {0x80, 0xEE, 0x00, 0x00};
    if (extended) {
        apdu.insert(apdu.end(), {0x00, static_cast<BYTE>(data.size() >> 8), static_cast<BYTE>(data.size())});
        apdu.insert(apdu.end(), data.begin(), data.end());
        if (withLe) apdu.insert(apdu.end(), {0x00, 0x00});
    } else {
        apdu.push_back(static_cast<BYTE>(data.size()));
        apdu.insert(apdu.end(), data.begin(), data.end());
        if (withLe) apdu.push_back(0x00);
    }
    return apdu;
}

// The last answer each thread expected, to tell a late answer to an earlier command from other
// wrong data.
thread_local Bytes previousExpected;

// Where the answer first departs from the echo tells a lost or repeated part from a wrong byte.
void ReportWrongAnswer(Soak& soak, unsigned thread, int reader, const Bytes& sent, const Bytes& got,
                       const Bytes& expected) {
    std::lock_guard<std::mutex> guard(soak.reportLock);
    ++soak.wrongAnswers;
    size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same]) ++same;
    std::fprintf(stderr, "wrong answer on thread %u, reader %d%s: sent %zu bytes, got %zu, expected %zu, first"
                 " difference at byte %zu:", thread, reader,
                 got == previousExpected ? " (the answer to this thread's previous command)" : "", sent.size(),
                 got.size(), expected.size(), same);
    for (size_t i = same; i < got.size() && i < same + 24; ++i) std::fprintf(stderr, " %02X", got[i]);
    std::fprintf(stderr, "\n  the reader's latest messages, oldest first (header and up to 14 bytes):\n");
    const std::vector<SimCcidMessage> messages = soak.readers[reader]->sim->Messages();
    const size_t from = messages.size() > kReportedMessages ? messages.size() - kReportedMessages : 0;
    for (size_t m = from; m < messages.size(); ++m) {
        const Bytes& bytes = messages[m].bytes;
        const SimPipe pipe = messages[m].pipe;
        std::fprintf(stderr, "  %s", pipe == SimPipe::bulkOut ? "out" : pipe == SimPipe::bulkIn ? "in " : "int");
        for (size_t i = 0; i < bytes.size() && i < 24; ++i) std::fprintf(stderr, " %02X", bytes[i]);
        if (bytes.size() > 24) std::fprintf(stderr, " ... (%zu bytes)", bytes.size());
        std::fprintf(stderr, "\n");
    }
}

// Sends one ECHO and checks a successful answer: the data and 90 00, or (T=0) 61 xx followed by
// GET RESPONSE giving them.
void Transmit(Soak& soak, unsigned thread, int readerIndex, HANDLE device, DWORD protocol, std::mt19937_64& random) {
    SoakReader& reader = *soak.readers[readerIndex];
    const bool extended = reader.level == kSimLevelExtendedApdu && random() % 4 == 0;
    Bytes data(extended ? 256 + random() % 2000 : 1 + random() % 200);
    for (BYTE& byte : data) byte = static_cast<BYTE>(random());
    Bytes header = Dword(protocol);
    const Bytes length = Dword(8);
    header.insert(header.end(), length.begin(), length.end());
    Bytes input = header;
    const Bytes apdu = EchoApdu(data, extended, protocol != SCARD_PROTOCOL_T0);
    input.insert(input.end(), apdu.begin(), apdu.end());
    Bytes output;
    DWORD status = 0;
    Watch watch(soak.activities[thread], "transmit", readerIndex);
    ++soak.apdus;
    bool ok = Control(device, IOCTL_SMARTCARD_TRANSMIT, input, 4096, &output, &status, &soak.requests);
    soak.table.Outcome("transmit " + std::to_string(readerIndex), status);
    if (ok && output.size() == 10 && output[8] == 0x61) {
        Bytes getResponse = header;
        getResponse.insert(getResponse.end(), {0x00, 0xC0, 0x00, 0x00, output[9]});
        ok = Control(device, IOCTL_SMARTCARD_TRANSMIT, getResponse, 4096, &output, &status, &soak.requests);
        soak.table.Outcome("get response", status);
    }
    if (!ok) return;
    Bytes expected = header;
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {0x90, 0x00});
    if (output != expected) {
        ReportWrongAnswer(soak, thread, readerIndex, input, output, expected);
    }
    previousExpected = expected;
}

void Session(Soak& soak, unsigned thread, std::mt19937_64& random) {
    const int readerIndex = static_cast<int>(random() % soak.readers.size());
    SoakReader& reader = *soak.readers[readerIndex];
    std::shared_lock<std::shared_mutex> plugged(reader.plugLock);
    if (!reader.plugged || reader.devices.empty()) return;
    const std::u16string name = reader.devices[random() % reader.devices.size()];
    HANDLE device;
    {
        Watch watch(soak.activities[thread], "open", readerIndex);
        device = CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (device == INVALID_HANDLE_VALUE) {
        soak.table.Outcome("open", GetLastError());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return;
    }
    soak.handles[thread] = device;
    Bytes output;
    DWORD status = 0;
    bool ok;
    {
        Watch watch(soak.activities[thread], "power", readerIndex);
        ok = Control(device, IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 64, &output, &status, &soak.requests);
        soak.table.Outcome("power", status);
    }
    if (!ok) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    DWORD protocol = 0;
    if (ok) {
        Watch watch(soak.activities[thread], "set protocol", readerIndex);
        ok = Control(device, IOCTL_SMARTCARD_SET_PROTOCOL, Dword(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4, &output,
                     &status, &soak.requests);
        soak.table.Outcome("set protocol", status);
        // The protocol chosen, as the resource manager learns it.
        if (ok && Control(device, IOCTL_SMARTCARD_GET_ATTRIBUTE, Dword(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 4, &output,
                          &status, &soak.requests) &&
            output.size() == 4) {
            protocol = output[0] | output[1] << 8;
        }
    }
    for (int i = 0; ok && protocol != 0 && i < kTransmitsPerSession && !soak.stop; ++i) {
        Transmit(soak, thread, readerIndex, device, protocol, random);
    }
    HANDLE mine = soak.handles[thread].exchange(nullptr);
    if (mine != nullptr) {
        Watch watch(soak.activities[thread], "close", readerIndex);
        FUZZ_CHECK(CloseHandle(mine), "close of an open device");
    }
}

void Worker(Soak& soak, unsigned thread) {
    std::mt19937_64 random(soak.options.seed * 1000003u + thread);
    while (!soak.stop && soak.apdus < soak.options.apdus) {
        Session(soak, thread, random);
    }
}

// Waits for card insertion or removal until the card moves, the wait is cancelled by a close from
// the fault thread, or the reader goes.
void Waiter(Soak& soak, unsigned thread) {
    std::mt19937_64 random(soak.options.seed * 7919u + thread);
    while (soak.options.waiter && !soak.stop) {
        const int readerIndex = static_cast<int>(random() % soak.readers.size());
        SoakReader& reader = *soak.readers[readerIndex];
        std::u16string name;
        {
            std::shared_lock<std::shared_mutex> plugged(reader.plugLock);
            if (!reader.plugged || reader.devices.empty()) continue;
            name = reader.devices[random() % reader.devices.size()];
        }
        HANDLE device = CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        soak.handles[thread] = device;
        Bytes output;
        DWORD status = 0;
        Control(device, kResetCardWait, {}, 0, &output, &status, &soak.requests);
        const DWORD code = random() % 2 ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT;
        {
            Watch watch(soak.activities[thread], code == IOCTL_SMARTCARD_IS_PRESENT ? "is present" : "is absent",
                        readerIndex);
            Control(device, code, {}, 0, &output, &status, &soak.requests);
        }
        soak.table.Outcome(code == IOCTL_SMARTCARD_IS_PRESENT ? "is present" : "is absent", status);
        HANDLE mine = soak.handles[thread].exchange(nullptr);
        if (mine != nullptr) CloseHandle(mine);
    }
}

// Faults come at the pace of the requests (faultRate per 100 on average), so that they do not pile
// up in the readers' queues while the applications are slow, and keep coming while a mute card
// fails every power request.
void FaultThread(Soak& soak) {
    std::mt19937_64 random(soak.options.seed);
    uint64_t faulted = 0;
    while (!soak.stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A card wait that no card move has ended within a second is cancelled by closing its
        // handle, as an application's resource manager does on shutdown.
        Activity& waiter = soak.activities.back();
        if (waiter.busy && Now() - waiter.since > kWaitCancelMs) {
            HANDLE handle = soak.handles.back().exchange(nullptr);
            if (handle != nullptr) {
                CloseHandle(handle);
                soak.table.Fault("wait cancelled by a close");
            }
        }
        if (soak.options.faultRate == 0 || faulted * 100 >= soak.requests * soak.options.faultRate) {
            continue;
        }
        faulted += 1 + random() % 2;
        FaultSite site{*soak.readers[random() % soak.readers.size()], soak.handles, random};
        InjectSoakFault(site, soak.table, soak.options.lateAnswers);
    }
}

void Watchdog(Soak& soak) {
    for (unsigned tick = 1; !soak.stop; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (tick % 50 == 0) {
            std::fprintf(stderr, "%llu APDUs\n", static_cast<unsigned long long>(soak.apdus.load()));
            ClearPlatformRecords();
        }
        for (size_t i = 0; i < soak.activities.size(); ++i) {
            Activity& activity = soak.activities[i];
            if (activity.busy && Now() - activity.since > kStuckSeconds * 1000) {
                std::fprintf(stderr, "stuck: thread %zu in %s on reader %d for %d s (seed %llu)\n", i,
                             activity.what.load(), activity.reader.load(), kStuckSeconds,
                             static_cast<unsigned long long>(soak.options.seed));
                std::_Exit(3);
            }
        }
    }
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    options.seed = std::random_device()();
    for (int i = 1; i + 1 < argc; i += 2) {
        const uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--apdus") == 0) options.apdus = value;
        else if (std::strcmp(argv[i], "--seed") == 0) options.seed = value;
        else if (std::strcmp(argv[i], "--threads") == 0) options.threads = value == 0 ? 1 : static_cast<unsigned>(value);
        else if (std::strcmp(argv[i], "--fault-rate") == 0) options.faultRate = static_cast<unsigned>(value);
        else if (std::strcmp(argv[i], "--waiter") == 0) options.waiter = value != 0;
        else if (std::strcmp(argv[i], "--late-answers") == 0) options.lateAnswers = value != 0;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Soak soak;
    soak.options = ParseOptions(argc, argv);
    std::printf("fault soak: %llu APDUs, %u threads, seed %llu\n", static_cast<unsigned long long>(soak.options.apdus),
                soak.options.threads, static_cast<unsigned long long>(soak.options.seed));
    std::fflush(stdout);
    platform_test::SetClockCompression(kSoakClockCompression);
    const PlatformResources before = PlatformResources::Now();
    soak.readers = MakeSoakReaders();
    InstallSoakDrivers(soak.readers);
    for (auto& reader : soak.readers) PlugSoakReader(*reader);
    const unsigned threads = soak.options.threads + 1;  // the workers and the waiter
    soak.activities = std::vector<Activity>(threads);
    soak.handles = std::vector<std::atomic<HANDLE>>(threads);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < soak.options.threads; ++i) workers.emplace_back(Worker, std::ref(soak), i);
    std::thread waiter(Waiter, std::ref(soak), soak.options.threads);
    std::thread faults(FaultThread, std::ref(soak));
    std::thread watchdog(Watchdog, std::ref(soak));
    for (std::thread& worker : workers) worker.join();
    soak.stop = true;
    faults.join();
    // The waiter may sit in a wait on a card that stays: unplugging ends every wait.
    for (auto& reader : soak.readers) {
        std::unique_lock<std::shared_mutex> exclusive(reader->plugLock);
        UnplugSoakReader(*reader);
    }
    waiter.join();
    watchdog.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    UninstallSoakDrivers(soak.readers);
    soak.readers.clear();
    soak.table.Print(soak.apdus, seconds, soak.options.seed);
    CheckResourcesReturned(before, "after the soak");
    if (soak.wrongAnswers != 0) {
        std::printf("%llu wrong answers\n", static_cast<unsigned long long>(soak.wrongAnswers.load()));
        return 1;
    }
    std::printf("every success carried the right answer; nothing left behind\n");
    return 0;
}
