// Counts of the process's heap calls, for the benchmarks.
#pragma once

// C++ heap calls: operator new.
long HeapCalls();
// Every heap call: operator new and the C allocator's malloc, calloc and realloc (the platform's
// LocalAlloc among them). In a sanitizer build the sanitizer owns the C allocator and only
// operator new is counted; AllHeapCallsCounted() then says false.
long AllHeapCalls();
bool AllHeapCallsCounted();
