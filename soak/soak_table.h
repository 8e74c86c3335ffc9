// The soak's counters and the table it prints at the end: APDUs, faults injected by kind,
// outcomes by status, elapsed time and the seed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class SoakTable {
public:
    void Fault(const std::string& kind);
    void Outcome(const std::string& request, uint32_t status);
    void Print(uint64_t apdus, double seconds, uint64_t seed) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, uint64_t> faults_;
    std::map<std::pair<std::string, uint32_t>, uint64_t> outcomes_;
};
