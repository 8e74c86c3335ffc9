// Values that several threads use without a common lock (the busy count, the open state, the stop
// request of a card-tracking thread, the last slot states of the two-slot readers): every store is
// an interlocked exchange and every load a whole, atomic 32-bit read that pairs with it.
#pragma once

#include <windows.h>

inline LONG ReadSharedLong(const LONG* value) {
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

inline DWORD ReadSharedDword(const DWORD* value) {
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

inline void WriteSharedLong(LONG* value, LONG newValue) {
    InterlockedExchange(value, newValue);
}

inline void WriteSharedDword(DWORD* value, DWORD newValue) {
    InterlockedExchange(reinterpret_cast<LONG*>(value), static_cast<LONG>(newValue));
}
