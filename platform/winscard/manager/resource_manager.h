// The smart-card resource manager's records: the readers (one per name a driver introduced, with
// the stream device behind it and the card seen in it), the application contexts and the card
// connections, and the list of calls waiting for any of them to change.
//
// Locks, in the order they may be taken:
//   lifecycleLock  opening and releasing reader devices and their monitor threads
//   reader.ioLock  one sequence of requests to a reader's device at a time
//   lock           every record below; never held across a device request or a wait
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcsc_beside_platform.h"

namespace ceplatform {

// The card as the resource manager last saw it in a reader.
struct CardView {
    bool present = false;
    bool powered = false;  // the resource manager powered it and has not powered it down since
    bool mute = false;     // it did not answer its last reset
    std::vector<BYTE> atr;
    PCSC_DWORD activeProtocol = 0;  // selected by a connection, until the card is reset
    DWORD events = 0;               // insertions and removals since the device was opened
    DWORD insertions = 0;           // changes whenever a card comes or goes
    DWORD resets = 0;               // changes whenever a connection resets or powers down the card
};

struct ReaderRecord {
    ReaderRecord(std::u16string introducedName, std::string readerName, std::u16string readerDevice)
        : wideName(std::move(introducedName)), name(std::move(readerName)), deviceName(std::move(readerDevice)) {}

    const std::u16string wideName;     // as the driver introduced it
    const std::string name;            // the same in single-byte text, as applications see it
    const std::u16string deviceName;   // "SCRn:"

    std::mutex ioLock;
    // Written by the lifecycle with ioLock held; read by requests with ioLock held.
    HANDLE device = nullptr;
    // Lifecycle only.
    HANDLE monitorThread = nullptr;
    std::atomic<bool> stopMonitor{false};

    // Under the manager's lock.
    bool listed = true;      // false once the driver has forgotten the name
    bool available = false;  // the device is open and the card state known
    CardView card;
    int connections = 0;
    bool exclusive = false;
    SCARDHANDLE transactionOwner = 0;
};
using ReaderRef = std::shared_ptr<ReaderRecord>;

struct CardConnection {
    SCARDCONTEXT context;
    ReaderRef reader;
    bool exclusive;
    DWORD insertions;  // the card's identity when it was connected
    DWORD resets;
};

struct ContextRecord {
    DWORD cancels = 0;  // SCardCancel calls so far
};

struct ResourceManager {
    std::mutex lifecycleLock;
    std::mutex lock;
    std::vector<ReaderRef> readers;  // listed, in the order the drivers introduced them
    std::vector<ReaderRef> retired;  // forgotten, device and monitor still to release
    std::map<SCARDCONTEXT, ContextRecord> contexts;
    std::map<SCARDHANDLE, CardConnection> connections;
    std::vector<HANDLE> waiters;  // events of the calls waiting for a change
    PCSC_LONG lastId = 0;
};

// The one resource manager of the process.
ResourceManager& Manager();

// A reader's name as applications see it: single-byte for the A forms, as introduced for the W forms.
template <typename Char>
const std::basic_string<Char>& NameAs(const ReaderRecord& reader);
template <>
inline const std::string& NameAs<char>(const ReaderRecord& reader) {
    return reader.name;
}
template <>
inline const std::u16string& NameAs<WCHAR>(const ReaderRecord& reader) {
    return reader.wideName;
}

// What a request on a card handle goes to: its reader, the connection as it was, and the protocol
// in use.
struct CardTarget {
    ReaderRef reader;
    CardConnection connection;
    DWORD protocol;
};

// ---- Under the manager's lock -------------------------------------------------------------------
// Wakes every waiting call; each looks again at what it waits for.
void WakeWaitersLocked(ResourceManager& manager);
// A new context or card handle value, never 0 and never reused.
PCSC_LONG NewIdLocked(ResourceManager& manager);
ReaderRef FindListedReaderLocked(ResourceManager& manager, const char* name);
ReaderRef FindListedReaderLocked(ResourceManager& manager, const WCHAR* name);
// SCARD_S_SUCCESS while the connection's reader and card are still the ones it connected to;
// otherwise SCARD_E_READER_UNAVAILABLE, SCARD_W_REMOVED_CARD or SCARD_W_RESET_CARD.
PCSC_LONG ConnectionStateLocked(const CardConnection& connection);
// The connection of a card handle that is still good to use: SCARD_S_SUCCESS with *connection set;
// SCARD_E_INVALID_HANDLE for an unknown handle, or what ConnectionStateLocked says.
PCSC_LONG UsableConnectionLocked(ResourceManager& manager, SCARDHANDLE card, CardConnection** connection);
// Forgets the connection's transaction and its share of the reader.
void DropConnectionLocked(ResourceManager& manager, SCARDHANDLE handle);

// The target of a request on `card`, which must still reach the card it connected to; another
// handle's transaction gives SCARD_E_SHARING_VIOLATION. Takes the manager's lock.
PCSC_LONG FindCardTarget(ResourceManager& manager, SCARDHANDLE card, CardTarget* target);
// After a failed request to the target's device: SCARD_E_READER_UNAVAILABLE, SCARD_W_REMOVED_CARD
// or SCARD_W_RESET_CARD when the reader or the card went away meanwhile (`deviceAnswers` false or
// `error` says the device has gone), else SCARD_S_SUCCESS: the request itself failed. Takes the
// manager's lock.
PCSC_LONG LostTargetAfterFailure(ResourceManager& manager, const CardTarget& target, bool deviceAnswers, DWORD error);

// Waits for WakeWaitersLocked or the time limit; `held` is released for the wait and taken again.
// False when no event could be had for the wait.
bool WaitForChange(ResourceManager& manager, std::unique_lock<std::mutex>& held, DWORD milliseconds);

// ---- Reader lifecycle (reader_lifecycle.cpp) ------------------------------------------------------
// Opens the devices of readers introduced since the last call and releases those forgotten. Every
// call that looks at readers runs it first; it does nothing once the last context has gone.
void SyncReaders();
// Closes every reader device once no context is left.
void ShutDownReadersIfUnused();

// ---- Card in a reader (card_view.cpp); the caller holds reader.ioLock -------------------------------
// Brings the reader's card view in line with the driver's card state, powering a card seen for the
// first time so that its ATR is known. False when the device cannot be asked; the view then stays
// as it was, for a device that goes away is followed by its name being forgotten.
bool RefreshCard(ResourceManager& manager, ReaderRecord& reader);
// Resets (warm) or powers down the card for a connection's disposition; every connection to the
// card then answers SCARD_W_RESET_CARD.
void DisposeCard(ResourceManager& manager, ReaderRecord& reader, PCSC_DWORD disposition);

// ---- Monitor thread (reader_monitor.cpp); lifecycle only ------------------------------------------
bool StartMonitor(const ReaderRef& reader);
void StopMonitor(ReaderRecord& reader);

}  // namespace ceplatform
