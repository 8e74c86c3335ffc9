// The readers of the resource manager: one for every name a driver introduces, in the order of
// introduction. A reader's device is opened, and its monitor thread started, by the first call
// that looks at readers while an application context exists; both are released when the driver
// forgets the name or the last context is released.
#include "reader_list_events.h"

#include <algorithm>

#include "devload.h"
#include "manager_inspection.h"
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

// Applications see reader names in single-byte text; a character beyond ASCII becomes '?'.
std::string SingleByteName(LPCWSTR wide) {
    std::string name;
    for (const WCHAR* c = wide; *c != 0; ++c) {
        name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    }
    return name;
}

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Reader names are compared as the reader-name calls compare them: without regard to case.
bool SameName(const std::u16string& left, LPCWSTR right) {
    const std::u16string other(right);
    return left.size() == other.size() && std::equal(left.begin(), left.end(), other.begin(),
                                                     [](char16_t a, char16_t b) { return Upper(a) == Upper(b); });
}

void OpenReader(ResourceManager& manager, const ReaderRef& reader) {
    HANDLE device = CreateFile(reader->deviceName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return;  // not active yet, or gone: the reader stays unavailable and is tried again
    }
    {
        std::lock_guard<std::mutex> io(reader->ioLock);
        reader->device = device;
        RefreshCard(manager, *reader);
    }
    StartMonitor(reader);
}

void ReleaseReader(ResourceManager& manager, ReaderRecord& reader) {
    StopMonitor(reader);
    HANDLE device = nullptr;
    {
        std::lock_guard<std::mutex> io(reader.ioLock);
        device = reader.device;
        reader.device = nullptr;
    }
    if (device != nullptr) {
        CloseHandle(device);
    }
    std::lock_guard<std::mutex> held(manager.lock);
    reader.available = false;
    reader.card = CardView();
    WakeWaitersLocked(manager);
}

}  // namespace

void NoteReaderIntroduced(LPCWSTR readerName, LPCWSTR deviceName) {
    ResourceManager& manager = Manager();
    auto reader = std::make_shared<ReaderRecord>(readerName, SingleByteName(readerName), deviceName);
    std::lock_guard<std::mutex> held(manager.lock);
    manager.readers.push_back(reader);
    WakeWaitersLocked(manager);
}

void NoteReaderForgotten(LPCWSTR readerName) {
    ResourceManager& manager = Manager();
    // A reader whose device was never opened has nothing to release and is dropped at once, but
    // only while no one opens or releases readers: a reader being opened now gets its device
    // afterwards. Retired readers wait for the next application call that looks at readers, and
    // without applications there would be no such call: every plug would leave one behind.
    std::unique_lock<std::mutex> lifecycle(manager.lifecycleLock, std::try_to_lock);
    std::lock_guard<std::mutex> held(manager.lock);
    auto found = std::find_if(manager.readers.begin(), manager.readers.end(),
                              [&](const ReaderRef& reader) { return SameName(reader->wideName, readerName); });
    if (found == manager.readers.end()) {
        return;
    }
    (*found)->listed = false;
    if (!lifecycle.owns_lock() || (*found)->device != nullptr) {
        manager.retired.push_back(*found);
    }
    manager.readers.erase(found);
    WakeWaitersLocked(manager);
}

void SyncReaders() {
    ResourceManager& manager = Manager();
    std::lock_guard<std::mutex> lifecycle(manager.lifecycleLock);
    std::vector<ReaderRef> retired;
    std::vector<ReaderRef> closed;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        retired.swap(manager.retired);
        for (const ReaderRef& reader : manager.readers) {
            if (reader->device == nullptr && !manager.contexts.empty()) {
                closed.push_back(reader);
            }
        }
    }
    for (const ReaderRef& reader : retired) {
        ReleaseReader(manager, *reader);
    }
    for (const ReaderRef& reader : closed) {
        OpenReader(manager, reader);
    }
}

void ShutDownReadersIfUnused() {
    ResourceManager& manager = Manager();
    std::lock_guard<std::mutex> lifecycle(manager.lifecycleLock);
    std::vector<ReaderRef> all;
    {
        std::lock_guard<std::mutex> held(manager.lock);
        if (!manager.contexts.empty()) {
            return;
        }
        all = manager.readers;
        all.insert(all.end(), manager.retired.begin(), manager.retired.end());
        manager.retired.clear();
    }
    for (const ReaderRef& reader : all) {
        ReleaseReader(manager, *reader);
    }
}

}  // namespace ceplatform

namespace platform_test {

long KeptReaderRecords() {
    ceplatform::ResourceManager& manager = ceplatform::Manager();
    std::lock_guard<std::mutex> held(manager.lock);
    return static_cast<long>(manager.readers.size() + manager.retired.size());
}

}  // namespace platform_test
