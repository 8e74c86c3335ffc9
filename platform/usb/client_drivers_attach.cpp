// The attach work of the host driver: a plugged device is matched against the registered client
// settings and offered to the matching drivers, most specific first, on one host-driver thread.
// A driver registered for the whole device is offered it once; a driver registered for an
// interface class is offered each matching interface. The first driver to accept a device or an
// interface keeps it; a device that a whole-device driver took is offered to no one else, and
// neither is one an interface driver took part of. Every library loaded for a device stays
// loaded until the device is unplugged, since its notification routines may run until then.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client_drivers.h"
#include "host_state.h"
#include "platform_test.h"

namespace {

constexpr char16_t kAttachEntry[] = u"USBDeviceAttach";

struct DeviceClients {
    bool wholeDeviceTaken = false;
    std::set<LPCUSB_INTERFACE> takenInterfaces;
    std::vector<HMODULE> libraries;
    long pendingWork = 0;  // offers queued or running
    bool leaving = false;  // being unplugged: no offer begins any more
};

struct AttachWork {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<USB_HANDLE> queue;
    std::map<USB_HANDLE, DeviceClients> devices;
    uint64_t queued = 0;
    uint64_t finished = 0;
    bool threadStarted = false;
    std::thread::id thread;
};

// Never destroyed: the attach thread lives as long as the process.
AttachWork& Work() {
    static AttachWork* work = new AttachWork;
    return *work;
}

bool IsTaken(USB_HANDLE device, const usb_bus::ClientMatch& match) {
    AttachWork& work = Work();
    std::lock_guard<std::mutex> held(work.lock);
    const DeviceClients& clients = work.devices[device];
    if (clients.wholeDeviceTaken) {
        return true;
    }
    return match.usbInterface == nullptr ? !clients.takenInterfaces.empty()
                                         : clients.takenInterfaces.count(match.usbInterface) != 0;
}

void Record(USB_HANDLE device, const usb_bus::ClientMatch& match, HMODULE library, bool accepted) {
    AttachWork& work = Work();
    std::lock_guard<std::mutex> held(work.lock);
    DeviceClients& clients = work.devices[device];
    clients.libraries.push_back(library);
    if (accepted && match.usbInterface == nullptr) {
        clients.wholeDeviceTaken = true;
    } else if (accepted) {
        clients.takenInterfaces.insert(match.usbInterface);
    }
}

// Loads the driver and calls its USBDeviceAttach. The device is the driver's only when the call
// answers TRUE and sets the accept-control flag.
void OfferTo(USB_HANDLE device, const usb_bus::ClientMatch& match) {
    HMODULE library = LoadLibrary(match.libraryName.c_str());
    if (library == nullptr) {
        return;
    }
    auto attach = reinterpret_cast<LPUSB_DEVICE_ATTACH>(GetProcAddress(library, kAttachEntry));
    if (attach == nullptr) {
        FreeLibrary(library);
        return;
    }
    BOOL acceptControl = FALSE;
    USB_DRIVER_SETTINGS settings = match.settings;
    const BOOL answer = attach(device, usb_bus::Functions(), match.usbInterface, match.driverId.c_str(),
                               &acceptControl, &settings, 0);
    Record(device, match, library, answer != FALSE && acceptControl != FALSE);
}

void OfferDevice(USB_HANDLE device) {
    for (const usb_bus::ClientMatch& match : usb_bus::MatchClients(device)) {
        if (!IsTaken(device, match)) {
            OfferTo(device, match);
        }
    }
}

void RunAttachWork(AttachWork* work) {
    std::unique_lock<std::mutex> held(work->lock);
    for (;;) {
        work->changed.wait(held, [work] { return !work->queue.empty(); });
        USB_HANDLE device = work->queue.front();
        work->queue.pop_front();
        if (!work->devices[device].leaving) {
            held.unlock();
            OfferDevice(device);
            held.lock();
        }
        --work->devices[device].pendingWork;
        ++work->finished;
        work->changed.notify_all();
    }
}

// Lock held.
void QueueOfferLocked(AttachWork& work, USB_HANDLE device) {
    if (!work.threadStarted) {
        std::thread worker(RunAttachWork, &work);
        work.thread = worker.get_id();
        work.threadStarted = true;
        worker.detach();  // lives as long as the process, like the host driver it stands for
    }
    ++work.devices[device].pendingWork;
    work.queue.push_back(device);
    ++work.queued;
    work.changed.notify_all();
}

std::vector<USB_HANDLE> PluggedDevices() {
    HostState& host = Host();
    std::lock_guard<std::mutex> held(host.lock);
    std::vector<USB_HANDLE> plugged;
    for (UsbDeviceObject* device : host.devices) {
        if (device->plugged) {
            plugged.push_back(device);
        }
    }
    return plugged;
}

}  // namespace

void OfferDeviceToClients(USB_HANDLE device) {
    AttachWork& work = Work();
    std::unique_lock<std::mutex> held(work.lock);
    work.devices[device] = DeviceClients{};  // a new device, whatever an earlier one at this address left
    if (!usb_bus::HostWorkOnCallingThread()) {
        QueueOfferLocked(work, device);
        return;
    }
    ++work.devices[device].pendingWork;
    held.unlock();
    OfferDevice(device);
    held.lock();
    --work.devices[device].pendingWork;
    work.changed.notify_all();
}

void SettleDeviceAttach(USB_HANDLE device) {
    AttachWork& work = Work();
    std::unique_lock<std::mutex> held(work.lock);
    auto found = work.devices.find(device);
    if (found == work.devices.end()) {
        return;
    }
    found->second.leaving = true;
    if (std::this_thread::get_id() == work.thread) {
        return;  // unplugged from inside an attach: waiting would never end
    }
    work.changed.wait(held, [&work, device] { return work.devices[device].pendingWork == 0; });
}

void ReleaseDeviceClients(USB_HANDLE device) {
    std::vector<HMODULE> libraries;
    {
        AttachWork& work = Work();
        std::lock_guard<std::mutex> held(work.lock);
        auto found = work.devices.find(device);
        if (found == work.devices.end()) {
            return;
        }
        libraries = found->second.libraries;
        work.devices.erase(found);
    }
    for (HMODULE library : libraries) {
        FreeLibrary(library);
    }
}

// Offers every plugged device again, for a driver that has just been installed.
void OfferPluggedDevicesToClients() {
    const std::vector<USB_HANDLE> plugged = PluggedDevices();
    AttachWork& work = Work();
    std::lock_guard<std::mutex> held(work.lock);
    for (USB_HANDLE device : plugged) {
        if (work.devices.count(device) != 0 && !work.devices[device].leaving) {
            QueueOfferLocked(work, device);
        }
    }
}

namespace usb_bus {

void WaitForAttachWork() {
    AttachWork& work = Work();
    std::unique_lock<std::mutex> held(work.lock);
    if (std::this_thread::get_id() == work.thread) {
        return;
    }
    const uint64_t upTo = work.queued;
    work.changed.wait(held, [&work, upTo] { return work.finished >= upTo; });
}

}  // namespace usb_bus
