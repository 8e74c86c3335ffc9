/*
 * Counts faults by kind and outcomes by request and status, then prints them with the totals the
 * caller passes in. One mutex guards both maps, so several threads may record at once and Print
 * sees no half-made change. A counter needs no setup, because the first increment creates it at
 * zero.
 */
#include "soak_table.h"

#include <cstdio>

void SoakTable::Fault(const std::string& kind) {
    std::lock_guard<std::mutex> guard(lock_);
    ++faults_[kind];
}

void SoakTable::Outcome(const std::string& request, uint32_t status) {
    std::lock_guard<std::mutex> guard(lock_);
    ++outcomes_[{request, status}];
}

void SoakTable::Print(uint64_t apdus, double seconds, uint64_t seed) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::printf("\n%-34s %12s\n", "APDUs sent", "count");
    std::printf("%-34s %12llu\n", "transmit requests", static_cast<unsigned long long>(apdus));
    std::printf("\n%-34s %12s\n", "faults injected", "count");
    for (const auto& fault : faults_) {
        std::printf("%-34s %12llu\n", fault.first.c_str(), static_cast<unsigned long long>(fault.second));
    }
    std::printf("\n%-20s %-13s %12s\n", "request", "status", "count");
    // The map's key order sorts the rows by request and then by status, so equal counts print
    // identically.
    for (const auto& outcome : outcomes_) {
        std::printf("%-20s 0x%08x    %12llu\n", outcome.first.first.c_str(), outcome.first.second,
                    static_cast<unsigned long long>(outcome.second));
    }
    // A run of zero seconds prints a rate of 0 instead of dividing by zero; 500 APDUs in 2 s print
    // as 250 APDU/s.
    std::printf("\nelapsed %.1f s, %.0f APDU/s; seed %llu (replay with --seed %llu)\n", seconds,
                seconds > 0 ? static_cast<double>(apdus) / seconds : 0.0, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
}
