// The local heap: zero-filled blocks, a count of live blocks, and allocation failures on demand.
// Only blocks this heap gave out are released; anything else is refused, not freed.
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform_test.h"

namespace {

// The largest block the emulated device can provide; larger requests fail as out of memory.
constexpr SIZE_T kLargestBlock = 64u * 1024u * 1024u;

struct Heap {
    std::mutex lock;
    std::unordered_set<void*> liveBlocks;
    unsigned failuresAhead = 0;     // the next calls that fail
    bool failAfterArmed = false;    // one failure after `successesBeforeFailure` successes
    unsigned successesBeforeFailure = 0;
};

// Never destroyed: detached threads may still free blocks while the process exits.
Heap& TheHeap() {
    static Heap* heap = new Heap;
    return *heap;
}

// Whether this call is one a test asked to fail; counts it against the plan. Lock held.
bool InjectedFailureLocked(Heap& heap) {
    if (heap.failuresAhead > 0) {
        --heap.failuresAhead;
        return true;
    }
    if (heap.failAfterArmed && heap.successesBeforeFailure == 0) {
        heap.failAfterArmed = false;
        return true;
    }
    return false;
}

}  // namespace

HLOCAL LocalAlloc(UINT, SIZE_T bytes) {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    void* block = nullptr;
    if (!InjectedFailureLocked(heap) && bytes <= kLargestBlock) {
        // A zero-byte request still gets a block of its own.
        block = std::calloc(1, bytes == 0 ? 1 : bytes);
    }
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (heap.failAfterArmed) {
        --heap.successesBeforeFailure;
    }
    heap.liveBlocks.insert(block);
    return block;
}

HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr) {
        return nullptr;
    }
    Heap& heap = TheHeap();
    {
        std::lock_guard<std::mutex> guard(heap.lock);
        if (heap.liveBlocks.erase(block) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return block;
        }
    }
    std::free(block);
    return nullptr;
}

namespace platform_test {

long LiveAllocations() {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    return static_cast<long>(heap.liveBlocks.size());
}

void FailNextAllocations(unsigned count) {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    heap.failuresAhead = count;
}

void FailAllocationAfter(unsigned skip) {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    heap.failAfterArmed = true;
    heap.successesBeforeFailure = skip;
}

void ClearAllocationFailures() {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    heap.failuresAhead = 0;
    heap.failAfterArmed = false;
}

}  // namespace platform_test
