// Values that several threads use without a common lock (the busy count, the open state, the stop
// request of a card-tracking thread, the last slot states of the two-slot readers): every store is
// an interlocked exchange and every load an interlocked compare-exchange that changes nothing.
#pragma once

#include <windows.h>

inline LONG ReadSharedLong(LONG* value) {
    return InterlockedCompareExchange(value, 0, 0);
}

inline DWORD ReadSharedDword(DWORD* value) {
    return static_cast<DWORD>(ReadSharedLong(reinterpret_cast<LONG*>(value)));
}

inline void WriteSharedLong(LONG* value, LONG newValue) {
    InterlockedExchange(value, newValue);
}

inline void WriteSharedDword(DWORD* value, DWORD newValue) {
    InterlockedExchange(reinterpret_cast<LONG*>(value), static_cast<LONG>(newValue));
}
