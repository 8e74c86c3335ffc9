// The faults the soak's fault thread brings on, as a table: each has a name (its line in the
// printed table), a weight (how often it is drawn) and what it does.
#pragma once

#include <atomic>
#include <random>
#include <vector>

#include "soak_readers.h"
#include "soak_table.h"

// What a fault may act on: the reader drawn for it, the applications' handles (whoever swaps one
// out closes it) and the run's random numbers.
struct FaultSite {
    SoakReader& reader;
    std::vector<std::atomic<HANDLE>>& handles;
    std::mt19937_64& random;
};

// The hold a fault needs on its reader: none, shared with the applications (the reader stays
// plugged), or exclusive (the reader is unplugged and plugged again).
enum class FaultHold { none, shared, exclusive };

struct SoakFault {
    const char* name;
    unsigned weight;
    // Leaves answer bytes on the bulk-in pipe after the driver has given its command up (stalled,
    // failed, short, empty or oversized transfers).
    bool leavesLateAnswer;
    FaultHold hold;
    // False when there was nothing to do (the handle drawn was already closed).
    bool (*inject)(FaultSite& site);
};

extern const SoakFault soakFaults[];
extern const size_t soakFaultCount;

// Draws one fault by weight and brings it on, counted in the table under its name. Without
// `lateAnswers` a fault that leaves answer bytes behind is drawn but not brought on.
void InjectSoakFault(FaultSite& site, SoakTable& table, bool lateAnswers);
