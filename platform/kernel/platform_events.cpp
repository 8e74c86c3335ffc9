// Platform events: the listeners that layers above the platform subscribe, and their calls.
#include "platform_events.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Keeps a process-wide list of callbacks and calls them for each raised event without holding the
// table lock. Raising copies the list, then claims each entry through BeginCall and gives it back
// through EndCall. Unsubscribing marks its entry removed and waits for the claimed calls to
// finish, so no call through that entry is running or can start once it returns.
struct Listener {
    PFN_PLATFORM_EVENT_LISTENER call;
    LPVOID context;
    int callsInProgress = 0;
    bool removed = false;
};

struct ListenerTable {
    std::mutex lock;
    std::condition_variable callEnded;
    std::vector<std::shared_ptr<Listener>> listeners;
};

ListenerTable& Table() {
    static ListenerTable* table = new ListenerTable();  // outlives threads still raising at exit
    return *table;
}

// Claims the listener for one call; false once it has been removed.
bool BeginCall(ListenerTable& table, Listener& listener) {
    std::lock_guard<std::mutex> guard(table.lock);
    if (listener.removed) {
        return false;
    }
    listener.callsInProgress++;
    return true;
}

void EndCall(ListenerTable& table, Listener& listener) {
    std::lock_guard<std::mutex> guard(table.lock);
    listener.callsInProgress--;
    // Threads that unsubscribe different entries wait on this one condition variable, so all are
    // woken to recheck their own count.
    table.callEnded.notify_all();
}

}  // namespace

BOOL SubscribePlatformEvents(PFN_PLATFORM_EVENT_LISTENER listener, LPVOID context) {
    if (listener == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ListenerTable& table = Table();
    auto entry = std::make_shared<Listener>();
    entry->call = listener;
    entry->context = context;
    std::lock_guard<std::mutex> guard(table.lock);
    // Duplicates are kept: a pair subscribed twice is called twice per event and takes two
    // unsubscribes to remove.
    table.listeners.push_back(std::move(entry));
    return TRUE;
}

BOOL UnsubscribePlatformEvents(PFN_PLATFORM_EVENT_LISTENER listener, LPVOID context) {
    ListenerTable& table = Table();
    std::unique_lock<std::mutex> guard(table.lock);
    auto found = std::find_if(table.listeners.begin(), table.listeners.end(), [&](const auto& entry) {
        return entry->call == listener && entry->context == context;
    });
    if (found == table.listeners.end()) {
        return FALSE;
    }
    std::shared_ptr<Listener> entry = *found;
    table.listeners.erase(found);
    entry->removed = true;
    // The wait gives up the lock so that EndCall can run. A listener must not unsubscribe itself
    // from inside its own call, which is counted here too.
    table.callEnded.wait(guard, [&] { return entry->callsInProgress == 0; });
    return TRUE;
}

void RaisePlatformEvent(DWORD event) {
    ListenerTable& table = Table();
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        // The copied references keep removed entries alive during the loop; a listener subscribed
        // after this copy is first called at the next event.
        listeners = table.listeners;
    }
    for (const std::shared_ptr<Listener>& listener : listeners) {
        if (BeginCall(table, *listener)) {
            listener->call(event, listener->context);
            EndCall(table, *listener);
        }
    }
}
