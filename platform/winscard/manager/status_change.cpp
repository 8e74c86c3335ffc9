// SCardGetStatusChange: the state of each named reader, compared with the state the caller knows.
// The call returns as soon as one differs, or when the time runs out (SCARD_E_TIMEOUT). The upper
// 16 bits of a reader's state count the card insertions and removals seen in it, so that a card
// that came and went between two calls still counts as a change.
#include <algorithm>
#include <cstring>

#include "pcsc_manager.h"
#include "platform_events.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

constexpr unsigned kEventCountShift = 16;
constexpr DWORD kEventCountMask = 0xFFFF;
// The bits of the caller's state that are compared with the reader's.
constexpr PCSC_DWORD kComparedStates = ~static_cast<PCSC_DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_IGNORE);

struct ObservedReader {
    PCSC_DWORD state;
    std::vector<BYTE> atr;
};

template <typename Char>
ObservedReader ObserveLocked(ResourceManager& manager, const Char* name) {
    const ReaderRef reader = FindListedReaderLocked(manager, name);
    if (reader == nullptr) {
        return {SCARD_STATE_UNKNOWN, {}};
    }
    const PCSC_DWORD events = static_cast<PCSC_DWORD>(reader->card.events & kEventCountMask) << kEventCountShift;
    if (!reader->available) {
        return {SCARD_STATE_UNAVAILABLE | events, {}};
    }
    if (!reader->card.present) {
        return {SCARD_STATE_EMPTY | events, {}};
    }
    PCSC_DWORD state = SCARD_STATE_PRESENT | events;
    if (reader->card.mute) {
        state |= SCARD_STATE_MUTE;
    }
    if (reader->connections > 0) {
        state |= SCARD_STATE_INUSE;
    }
    if (reader->exclusive) {
        state |= SCARD_STATE_EXCLUSIVE;
    }
    return {state, reader->card.atr};
}

// Fills in every record; true when at least one reader differs from what the caller knows.
template <typename ReaderState>
bool ReportLocked(ResourceManager& manager, ReaderState* readers, PCSC_DWORD count) {
    bool changed = false;
    for (PCSC_DWORD i = 0; i < count; i++) {
        ReaderState& record = readers[i];
        if ((record.dwCurrentState & SCARD_STATE_IGNORE) != 0) {
            record.dwEventState = SCARD_STATE_IGNORE;
            continue;
        }
        const ObservedReader observed = ObserveLocked(manager, record.szReader);
        const bool differs = (record.dwCurrentState & kComparedStates) != observed.state;
        record.dwEventState = observed.state | (differs ? SCARD_STATE_CHANGED : 0);
        record.cbAtr = std::min<size_t>(observed.atr.size(), MAX_ATR_SIZE);
        if (record.cbAtr != 0) {
            std::memcpy(record.rgbAtr, observed.atr.data(), record.cbAtr);
        }
        changed = changed || differs;
    }
    return changed;
}

template <typename ReaderState>
PCSC_LONG CheckArguments(ReaderState* readers, PCSC_DWORD count) {
    if (count > 0 && readers == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    for (PCSC_DWORD i = 0; i < count; i++) {
        if (readers[i].szReader == nullptr) {
            return SCARD_E_INVALID_VALUE;
        }
    }
    return SCARD_S_SUCCESS;
}

template <typename ReaderState>
PCSC_LONG GetStatusChangeOf(SCARDCONTEXT context, PCSC_DWORD timeout, ReaderState* readers, PCSC_DWORD count) {
    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    const PCSC_LONG arguments = CheckArguments(readers, count);
    if (arguments != SCARD_S_SUCCESS) {
        return arguments;
    }
    ResourceManager& manager = Manager();
    DWORD cancels = 0;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        auto found = manager.contexts.find(context);
        if (found == manager.contexts.end()) {
            return SCARD_E_INVALID_HANDLE;
        }
        cancels = found->second.cancels;
    }
    const DWORD limit = timeout >= kPcscInfinite ? INFINITE : static_cast<DWORD>(timeout);
    // The time runs from the first wait, so that a wait without a change asks for the whole limit.
    bool waitedBefore = false;
    DWORD start = 0;
    for (;;) {
        SyncReaders();
        std::unique_lock<std::mutex> held(manager.lock);
        auto found = manager.contexts.find(context);
        if (found == manager.contexts.end() || found->second.cancels != cancels) {
            return SCARD_E_CANCELLED;
        }
        if (ReportLocked(manager, readers, count)) {
            return SCARD_S_SUCCESS;
        }
        const DWORD now = GetTickCount();
        if (!waitedBefore) {
            waitedBefore = true;
            start = now;
        }
        const DWORD waited = now - start;
        if (limit != INFINITE && waited >= limit) {
            return SCARD_E_TIMEOUT;
        }
        if (!WaitForChange(manager, held, limit == INFINITE ? INFINITE : limit - waited)) {
            return SCARD_E_NO_MEMORY;
        }
    }
}

}  // namespace

PCSC_LONG GetStatusChange(SCARDCONTEXT context, PCSC_DWORD timeout, SCARD_READERSTATEA* readers, PCSC_DWORD count) {
    return GetStatusChangeOf(context, timeout, readers, count);
}

PCSC_LONG GetStatusChange(SCARDCONTEXT context, PCSC_DWORD timeout, SCARD_READERSTATEW* readers, PCSC_DWORD count) {
    return GetStatusChangeOf(context, timeout, readers, count);
}

}  // namespace ceplatform
