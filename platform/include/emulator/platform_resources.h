// The platform resources a run may take, all of which must be given back once its last reader
// is unplugged.
#pragma once

#include <string>

// What a run may take from the emulated platform: heap blocks, kernel handles, running threads,
// open pipes and transfers, plugged devices, active stream devices, reader names introduced to
// PC/SC and open registry keys.
struct PlatformResources {
    long heapBlocks;
    long handles;
    long threads;
    long pipes;
    long transfers;
    long pluggedDevices;
    long activeDevices;
    long introducedReaders;
    long registryKeys;

    static PlatformResources Now();
    std::string Describe() const;
};

// Aborts with a report of both counts unless everything is back to `before`. Threads and handles that are on their way out
// (a detached thread finishing, a host-driver completion still returning) are given a moment.
void CheckResourcesReturned(const PlatformResources& before, const char* when);

// Clears the records the emulated platform keeps for tests to look at (the reader names introduced
// and withdrawn, the durations waited), which a long run would otherwise grow without end.
void ClearPlatformRecords();
