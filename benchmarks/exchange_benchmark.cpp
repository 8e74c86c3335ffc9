// APDU round trips per second through ReaderRequest on each exchange path (T=0 and T=1 at TPDU
// level, short APDU, extended APDU with a 4 KiB command), against a simulated reader whose card
// answers at once, and the driver's heap allocations per APDU.
#include <benchmark/benchmark.h>

#include <memory>

#include "reader_rig.h"
#include "request.h"

namespace {

const Bytes kStatusOk = Hex("90 00");
// Round trips over which the allocations per APDU are counted.
const long kCountedApdus = 100;

// Answers every command with 90 00: a T=0 TPDU, or a whole APDU at the APDU levels.
class StatusWordCard : public SimCard {
public:
    explicit StatusWordCard(Bytes atr) : atr_(std::move(atr)) {}
    Bytes Reset(bool) override { return atr_; }
    void Deactivate() override {}
    Bytes Exchange(const Bytes&) override { return kStatusOk; }

private:
    Bytes atr_;
};

// The card side of T=1 for single-block exchanges: accepts the IFS request and answers each
// I-block with an I-block carrying 90 00, numbering its own blocks.
class T1Card : public SimCard {
public:
    Bytes Reset(bool) override {
        sequence_ = 0;
        return WithCheckByte(Hex("3B 80 01"));
    }
    void Deactivate() override {}
    Bytes Exchange(const Bytes& block) override {
        const BYTE kIfsRequest = 0xC1;
        const BYTE kIfsResponse = 0xE1;
        if (block.size() < 4) {
            return {};
        }
        if (block[1] == kIfsRequest) {
            return T1Block(0, kIfsResponse, {block[3]});
        }
        Bytes answer = T1Block(0, static_cast<BYTE>(sequence_ << 6), kStatusOk);
        sequence_ ^= 1;
        return answer;
    }

private:
    BYTE sequence_ = 0;
};

// UPDATE BINARY with `dataLength` bytes: a short APDU up to 255 bytes, an extended one beyond.
Bytes UpdateBinary(size_t dataLength) {
    Bytes command = Hex("00 D6 00 00");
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

void RoundTrips(benchmark::State& state, const Path& path) {
    ReaderRig rig(ReaderAt(path.features, path.maxMessageLength), path.card);
    rig.PowerUp();
    rig.Reader().SetRecording(false);
    ReaderContext* context = rig.Context();
    Bytes input = Join(IoHeader(context->cardCaps.activeProtocol), path.command);
    Bytes output(64);
    DWORD returned = 0;
    auto roundTrip = [&] {
        return ReaderRequest(context, IOCTL_SMARTCARD_TRANSMIT, input.data(), static_cast<DWORD>(input.size()),
                             output.data(), static_cast<DWORD>(output.size()), &returned);
    };
    // The first T=1 exchange after a reset also settles the IFS.
    if (roundTrip() != STATUS_SUCCESS) {
        state.SkipWithError("the warm-up exchange failed");
        return;
    }
    for (auto _ : state) {
        if (roundTrip() != STATUS_SUCCESS || returned != 10) {
            state.SkipWithError("an exchange failed");
            return;
        }
    }
    state.counters["apdu_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    long allocations = DriverAllocationsDuring(
        [&] {
            for (long i = 0; i < kCountedApdus; ++i) {
                roundTrip();
            }
        },
        kCountedApdus * 1000);
    state.counters["allocs_per_apdu"] = static_cast<double>(allocations) / kCountedApdus;
}

const Bytes kShortCommand = UpdateBinary(16);
// CLA INS P1 P2, a three-byte Lc and 4089 bytes: 4 KiB in all.
const Bytes kExtendedCommand = UpdateBinary(4096 - 7);

void T0Tpdu(benchmark::State& state) {
    RoundTrips(state, {kSimLevelTpdu, 271, std::make_shared<StatusWordCard>(Hex("3B 00")), kShortCommand});
}

void T1Tpdu(benchmark::State& state) {
    RoundTrips(state, {kSimLevelTpdu, 271, std::make_shared<T1Card>(), kShortCommand});
}

void ShortApdu(benchmark::State& state) {
    RoundTrips(state, {kSimLevelShortApdu, 271, std::make_shared<StatusWordCard>(Hex("3B 00")), kShortCommand});
}

// Argument: dwMaxCCIDMessageLength (271: 261 data bytes per message; 65546: the whole command in
// one message).
void ExtendedApdu4KiB(benchmark::State& state) {
    RoundTrips(state, {kSimLevelExtendedApdu, static_cast<DWORD>(state.range(0)),
                       std::make_shared<StatusWordCard>(Hex("3B 00")), kExtendedCommand});
}

BENCHMARK(T0Tpdu)->UseRealTime();
BENCHMARK(T1Tpdu)->UseRealTime();
BENCHMARK(ShortApdu)->UseRealTime();
BENCHMARK(ExtendedApdu4KiB)->Arg(271)->Arg(65546)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
