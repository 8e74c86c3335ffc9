// Every heap call of the process passes through here and is counted: C++ operator new (the
// simulated reader and card, the platform's own bookkeeping) and the C allocator (the platform's
// LocalAlloc, which the driver's blocks come from, and whatever else calls malloc). A translation
// unit of its own, so that no caller sees malloc and free inside.
#include "heap_calls.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_CALLS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_CALLS_SANITIZED 1
#endif
#endif

namespace {
std::atomic<long> newCalls{0};
std::atomic<long> cCalls{0};
}  // namespace

#ifndef HEAP_CALLS_SANITIZED
// The C allocator's entries are replaced by counting ones that hand on to the C library's own.
extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);
void __libc_free(void* block);

void* malloc(std::size_t bytes) {
    cCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(bytes);
}

void* calloc(std::size_t count, std::size_t bytes) {
    cCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, bytes);
}

void* realloc(void* block, std::size_t bytes) {
    cCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, bytes);
}

void free(void* block) {
    __libc_free(block);
}
}

namespace {
// operator new takes its block from the C library directly, so that it is counted once.
void* RawAllocate(std::size_t bytes) {
    return __libc_malloc(bytes);
}
void RawRelease(void* block) {
    __libc_free(block);
}
}  // namespace
#else
namespace {
void* RawAllocate(std::size_t bytes) {
    return std::malloc(bytes);
}
void RawRelease(void* block) {
    std::free(block);
}
}  // namespace
#endif

long HeapCalls() {
    return newCalls.load(std::memory_order_relaxed);
}

long AllHeapCalls() {
    return newCalls.load(std::memory_order_relaxed) + cCalls.load(std::memory_order_relaxed);
}

bool AllHeapCallsCounted() {
#ifndef HEAP_CALLS_SANITIZED
    return true;
#else
    return false;
#endif
}

void* operator new(std::size_t bytes) {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* block = RawAllocate(bytes == 0 ? 1 : bytes)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    RawRelease(block);
}

void operator delete(void* block, std::size_t) noexcept {
    RawRelease(block);
}
