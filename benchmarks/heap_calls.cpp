// Every C++ heap call of the process (the simulated reader and card, the platform's own
// bookkeeping) passes through here and is counted; the driver's blocks come from LocalAlloc and
// are counted apart. A translation unit of its own, so that no caller sees malloc and free inside.
#include "heap_calls.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> calls{0};
}  // namespace

long HeapCalls() {
    return calls.load(std::memory_order_relaxed);
}

void* operator new(std::size_t bytes) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
