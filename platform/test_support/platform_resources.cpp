/*
 * Takes snapshots of process-wide resource counts and checks that a later one equals an earlier
 * one, so that a leak ends the run. The caller takes the first snapshot with Now before the work
 * and hands it to CheckResourcesReturned afterwards, which polls until the counts agree or the
 * wait runs out. Describe turns both snapshots into text for the failure report.
 */
#include "platform_resources.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform_test.h"
#include "usb_bus.h"

PlatformResources PlatformResources::Now() {
    return {platform_test::LiveAllocations(),
            platform_test::LiveHandles(),
            platform_test::LiveThreads(),
            usb_bus::OpenPipeCount(),
            usb_bus::OpenTransferCount(),
            usb_bus::PluggedDeviceCount(),
            static_cast<long>(platform_test::ActiveDevices().size()),
            static_cast<long>(platform_test::IntroducedReaders().size()),
            platform_test::OpenRegistryKeys()};
}

std::string PlatformResources::Describe() const {
    // The fixed text takes 118 characters and nine 64-bit numbers at most 20 each, so 299 with the
    // terminator fit.
    char text[320];
    std::snprintf(text, sizeof(text),
                  "heap blocks %ld, handles %ld, threads %ld, pipes %ld, transfers %ld, plugged devices %ld, "
                  "active devices %ld, reader names %ld, registry keys %ld",
                  heapBlocks, handles, threads, pipes, transfers, pluggedDevices, activeDevices, introducedReaders,
                  registryKeys);
    return text;
}

namespace {

bool Same(const PlatformResources& a, const PlatformResources& b) {
    return a.heapBlocks == b.heapBlocks && a.handles == b.handles && a.threads == b.threads && a.pipes == b.pipes &&
           a.transfers == b.transfers && a.pluggedDevices == b.pluggedDevices && a.activeDevices == b.activeDevices &&
           a.introducedReaders == b.introducedReaders && a.registryKeys == b.registryKeys;
}

}  // namespace

void CheckResourcesReturned(const PlatformResources& before, const char* when) {
    // A thread that has signalled its end may still be returning: it usually needs no more than
    // a turn of the processor, and it is given up to two seconds.
    const int kTurns = 100;
    PlatformResources now = PlatformResources::Now();
    // The first 100 rounds yield and the next 2000 sleep a millisecond each. Equality is required,
    // so a count that fell below its earlier value also waits to the end and fails.
    for (int i = 0; i < kTurns + 2000 && !Same(before, now); ++i) {
        if (i < kTurns) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        now = PlatformResources::Now();
    }
    if (!Same(before, now)) {
        std::fprintf(stderr, "%s: resources left behind\n  before: %s\n  after:  %s\n", when, before.Describe().c_str(),
                     now.Describe().c_str());
        std::abort();
    }
}

void ClearPlatformRecords() {
    platform_test::ClearReaderRegistrationLog();
    platform_test::ClearRequestedDurations();
}
