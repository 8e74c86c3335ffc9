// APDU round trips per second through ReaderRequest on each exchange path (T=0 and T=1 at TPDU
// level, short APDU, extended APDU with a 4 KiB command), against a simulated reader whose card
// answers at once. Pinned to one processor, three runs of each path, and the median of each
// figure in one table: round trips per second, microseconds per round trip (wall clock, and the
// processor time of all the process's threads), the driver's heap blocks, the process's C++ heap
// calls (operator new), all its heap calls (operator new, malloc, calloc, realloc: the driver's
// blocks among them) and the context switches per round trip. The last row is the floor under them all:
// two threads handing a word back and forth, as an APDU hands its bulk-in completion to the USB
// host driver's thread.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "heap_calls.h"
#include "reader_rig.h"
#include "request.h"

namespace {

const Bytes kStatusOk = HexBytes("90 00");
// Round trips over which the driver's allocations per APDU are counted.
const long kCountedApdus = 100;

// Answers every command with 90 00: a T=0 TPDU, or a whole APDU at the APDU levels.
class StatusWordCard : public SimCard {
public:
    explicit StatusWordCard(Bytes atr) : atr_(std::move(atr)) {}
    Bytes Reset(bool) override { return atr_; }
    void Deactivate() override {}
    void Exchange(const Bytes&, Bytes& answer) override { answer.assign(kStatusOk.begin(), kStatusOk.end()); }

private:
    Bytes atr_;
};

// The card side of T=1 for single-block exchanges: accepts the IFS request and answers each
// I-block with an I-block carrying 90 00, numbering its own blocks. Its blocks are prepared once,
// as a card's answers lie ready in its memory.
class T1Card : public SimCard {
public:
    Bytes Reset(bool) override {
        sequence_ = 0;
        return WithCheckByte(HexBytes("3B 80 01"));
    }
    void Deactivate() override {}
    void Exchange(const Bytes& block, Bytes& answer) override {
        const BYTE kIfsRequest = 0xC1;
        const BYTE kIfsResponse = 0xE1;
        if (block.size() < 4) {
            return;
        }
        if (block[1] == kIfsRequest) {
            answer = T1Block(0, kIfsResponse, {block[3]});
            return;
        }
        const Bytes& prepared = statusBlocks_[sequence_];
        answer.assign(prepared.begin(), prepared.end());
        sequence_ ^= 1;
    }

private:
    BYTE sequence_ = 0;
    const Bytes statusBlocks_[2] = {T1Block(0, 0x00, kStatusOk), T1Block(0, 0x40, kStatusOk)};
};

// UPDATE BINARY with `dataLength` bytes: a short APDU up to 255 bytes, an extended one beyond.
Bytes UpdateBinary(size_t dataLength) {
    Bytes command = HexBytes("00 D6 00 00");
    if (dataLength <= 255) {
        command.push_back(static_cast<BYTE>(dataLength));
    } else {
        command.insert(command.end(), {0x00, static_cast<BYTE>(dataLength >> 8), static_cast<BYTE>(dataLength)});
    }
    return Join(command, Bytes(dataLength, 0x5A));
}

struct Path {
    DWORD features;
    DWORD maxMessageLength;
    std::shared_ptr<SimCard> card;
    Bytes command;
};

// Context switches and processor time of every thread of the process.
struct ProcessUsage {
    long switches;
    double cpuSeconds;
};

ProcessUsage Usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; };
    return {usage.ru_nvcsw + usage.ru_nivcsw, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// One APDU round trip through ReaderRequest, with the buffers it reuses.
struct RoundTrip {
    ReaderContext* context;
    Bytes input;
    Bytes output = Bytes(64);
    DWORD returned = 0;
    bool Run() {
        return ReaderRequest(context, IOCTL_SMARTCARD_TRANSMIT, input.data(), static_cast<DWORD>(input.size()),
                             output.data(), static_cast<DWORD>(output.size()), &returned) == STATUS_SUCCESS &&
               returned == 10;
    }
};

// Marks the end of the measured round trips for an instruction count of them alone, on every
// thread: callgrind --dump-before on MeasuredRoundTrips and on this (scripts/bench-instructions.sh).
__attribute__((noinline)) void MeasuredRoundTripsEnd() {
    asm volatile("");
}

__attribute__((noinline)) bool MeasuredRoundTrips(benchmark::State& state, RoundTrip& roundTrip) {
    bool passed = true;
    for (auto _ : state) {
        if (!roundTrip.Run()) {
            passed = false;
            break;
        }
    }
    MeasuredRoundTripsEnd();
    return passed;
}

void RoundTrips(benchmark::State& state, const Path& path) {
    ReaderRig rig(ReaderAt(path.features, path.maxMessageLength), path.card);
    rig.PowerUp();
    rig.Reader().SetRecording(false);
    RoundTrip roundTrip{rig.Context(), Join(IoHeader(rig.Context()->cardCaps.activeProtocol), path.command)};
    // The first T=1 exchange after a reset also settles the IFS; the first few fill the pools.
    for (int warmUp = 0; warmUp < 8; ++warmUp) {
        if (!roundTrip.Run()) {
            state.SkipWithError("the warm-up exchange failed");
            return;
        }
    }
    const ProcessUsage before = Usage();
    const long heapCallsBefore = HeapCalls();
    const long allHeapCallsBefore = AllHeapCalls();
    if (!MeasuredRoundTrips(state, roundTrip)) {
        state.SkipWithError("an exchange failed");
        return;
    }
    const double apdus = static_cast<double>(state.iterations());
    const ProcessUsage after = Usage();
    state.counters["switches"] = static_cast<double>(after.switches - before.switches) / apdus;
    state.counters["cpu_us"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / apdus;
    state.counters["heap"] = static_cast<double>(HeapCalls() - heapCallsBefore) / apdus;
    state.counters["all_heap"] = static_cast<double>(AllHeapCalls() - allHeapCallsBefore) / apdus;
    long allocations = DriverAllocationsDuring(
        [&] {
            for (long i = 0; i < kCountedApdus; ++i) {
                roundTrip.Run();
            }
        },
        kCountedApdus * 40);
    state.counters["driver"] = static_cast<double>(allocations) / kCountedApdus;
}

const Bytes kShortCommand = UpdateBinary(16);
// CLA INS P1 P2, a three-byte Lc and 4089 bytes: 4 KiB in all.
const Bytes kExtendedCommand = UpdateBinary(4096 - 7);

void T0Tpdu(benchmark::State& state) {
    RoundTrips(state, {kSimLevelTpdu, 271, std::make_shared<StatusWordCard>(HexBytes("3B 00")), kShortCommand});
}

void T1Tpdu(benchmark::State& state) {
    RoundTrips(state, {kSimLevelTpdu, 271, std::make_shared<T1Card>(), kShortCommand});
}

void ShortApdu(benchmark::State& state) {
    RoundTrips(state, {kSimLevelShortApdu, 271, std::make_shared<StatusWordCard>(HexBytes("3B 00")), kShortCommand});
}

// Argument: dwMaxCCIDMessageLength (271: 261 data bytes per message; 65546: the whole command in
// one message).
void ExtendedApdu4KiB(benchmark::State& state) {
    RoundTrips(state, {kSimLevelExtendedApdu, static_cast<DWORD>(state.range(0)),
                       std::make_shared<StatusWordCard>(HexBytes("3B 00")), kExtendedCommand});
}

// The floor under every path: a round trip in which one thread wakes another and sleeps until
// that one wakes it back, with nothing else done, as an APDU hands its bulk-in completion to the
// USB host driver's thread and waits for it. Two context switches and the futex calls around
// them; no path whose completion routine runs on another thread can beat it on one processor.
class HandOff {
public:
    HandOff() : partner_([this] { Answer(); }) {}
    ~HandOff() {
        stopping_.store(true);
        Give(toPartner_);
        partner_.join();
    }
    void Pass() {
        Give(toPartner_);
        Take(toCaller_);
    }

private:
    static void Give(std::atomic<int>& word) {
        word.store(1);
        syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    static void Take(std::atomic<int>& word) {
        while (word.exchange(0) == 0) {
            syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }
    void Answer() {
        for (;;) {
            Take(toPartner_);
            if (stopping_.load()) {
                return;
            }
            Give(toCaller_);
        }
    }

    std::atomic<int> toPartner_{0};
    std::atomic<int> toCaller_{0};
    std::atomic<bool> stopping_{false};
    std::thread partner_;
};

void HandOffFloor(benchmark::State& state) {
    HandOff handOff;
    const ProcessUsage before = Usage();
    for (auto _ : state) {
        handOff.Pass();
    }
    const double rounds = static_cast<double>(state.iterations());
    const ProcessUsage after = Usage();
    state.counters["switches"] = static_cast<double>(after.switches - before.switches) / rounds;
    state.counters["cpu_us"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / rounds;
}

const int kRuns = 3;
BENCHMARK(T0Tpdu)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly(true);
BENCHMARK(T1Tpdu)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly(true);
BENCHMARK(ShortApdu)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly(true);
BENCHMARK(ExtendedApdu4KiB)->Arg(271)->Arg(65546)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly(true);
BENCHMARK(HandOffFloor)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly(true);

// One row per path: the medians of the three runs.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override {
        if (!AllHeapCallsCounted()) {
            std::printf("a sanitizer build: \"all heap calls\" counts operator new only\n");
        }
        std::printf("%-24s %10s %9s %9s %14s %11s %11s %13s\n", "path", "APDU/s", "us/APDU", "CPU us/", "driver allocs",
                    "heap calls", "all heap", "ctx switches");
        std::printf("%-24s %10s %9s %9s %14s %11s %11s %13s\n", "", "(pinned)", "", "APDU", "per APDU", "per APDU",
                    "per APDU", "per APDU");
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                std::printf("%-24s failed: %s\n", run.run_name.function_name.c_str(), run.error_message.c_str());
                continue;
            }
            if (run.aggregate_name != "median") {
                continue;
            }
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            const double seconds = run.GetAdjustedRealTime() * 1e-9;  // per APDU, in ns by default
            std::printf("%-24s %10.0f %9.2f %9.2f %14.1f %11.2f %11.2f %13.2f\n", name.c_str(), 1.0 / seconds,
                        seconds * 1e6, Counter(run, "cpu_us"), Counter(run, "driver"), Counter(run, "heap"),
                        Counter(run, "all_heap"), Counter(run, "switches"));
        }
        std::fflush(stdout);
    }

private:
    static double Counter(const Run& run, const char* name) {
        auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : found->second.value;
    }
};

// Pins the process to one processor: the one named by BENCH_CPU, else the last one it may use.
int PinToOneProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return -1;
    }
    int chosen = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            chosen = cpu;
        }
    }
    if (const char* named = std::getenv("BENCH_CPU")) {
        chosen = std::atoi(named);
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0 ? chosen : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int cpu = PinToOneProcessor();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (cpu < 0) {
        std::printf("could not pin to one processor: figures are unpinned\n");
    } else {
        std::printf("pinned to processor %d; median of %d runs of each path\n", cpu, kRuns);
    }
    TableReporter table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
