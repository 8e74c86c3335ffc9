// The local heap: zero-filled blocks, a count of live blocks, and allocation failures on demand.
// Only blocks this heap gave out are released; anything else is refused, not freed.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform_test.h"

namespace {

// The largest block the emulated device can provide; larger requests fail as out of memory.
constexpr SIZE_T kLargestBlock = 64u * 1024u * 1024u;

// The addresses of the live blocks in one open-addressed table (linear probing, at most half
// full). It grows by doubling and never takes memory of its own for a single block.
class BlockSet {
public:
    void Insert(void* block) {
        if ((count_ + 1) * 2 > slots_.size()) {
            Grow();
        }
        size_t at = Home(block);
        while (slots_[at] != nullptr) {
            at = Next(at);
        }
        slots_[at] = block;
        ++count_;
    }

    // False when the block is not in the set.
    bool Erase(void* block) {
        if (count_ == 0) {
            return false;
        }
        size_t at = Home(block);
        while (slots_[at] != block) {
            if (slots_[at] == nullptr) {
                return false;
            }
            at = Next(at);
        }
        // Backward shift: pull later members of the probe run into the hole, so that no search
        // stops early at it.
        size_t hole = at;
        for (size_t probe = Next(hole); slots_[probe] != nullptr; probe = Next(probe)) {
            const size_t home = Home(slots_[probe]);
            const bool movable = hole <= probe ? (home <= hole || home > probe) : (home <= hole && home > probe);
            if (movable) {
                slots_[hole] = slots_[probe];
                hole = probe;
            }
        }
        slots_[hole] = nullptr;
        --count_;
        return true;
    }

    size_t Size() const { return count_; }

private:
    static constexpr size_t kFirstCapacity = 1024;

    size_t Home(void* block) const {
        const auto address = reinterpret_cast<uintptr_t>(block);
        return static_cast<size_t>((address >> 4) * 0x9E3779B97F4A7C15ull) & (slots_.size() - 1);
    }
    size_t Next(size_t at) const { return (at + 1) & (slots_.size() - 1); }

    void Grow() {
        std::vector<void*> old(slots_.empty() ? kFirstCapacity : slots_.size() * 2, nullptr);
        old.swap(slots_);
        count_ = 0;
        for (void* block : old) {
            if (block != nullptr) {
                Insert(block);
            }
        }
    }

    std::vector<void*> slots_;
    size_t count_ = 0;
};

struct Heap {
    std::mutex lock;
    BlockSet liveBlocks;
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
    heap.liveBlocks.Insert(block);
    return block;
}

HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr) {
        return nullptr;
    }
    Heap& heap = TheHeap();
    {
        std::lock_guard<std::mutex> guard(heap.lock);
        if (!heap.liveBlocks.Erase(block)) {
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
    return static_cast<long>(heap.liveBlocks.Size());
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
