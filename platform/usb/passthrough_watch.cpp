// Following one real USB device by its vendor and product id: libusb's own context and event
// thread, hot-plug events where libusb offers them (else a look every half second), and a watch
// thread that plugs the device on the emulated bus when it appears and unplugs it when it goes.
// Plugging and unplugging never run on libusb's event thread: the bus's unplug waits for
// transfers that only that thread can give back.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "passthrough_device.h"
#include "usb_passthrough.h"

namespace usb_passthrough {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(500);
constexpr int kEventWaitMs = 500;

}  // namespace

class DeviceWatch::Impl {
public:
    Impl(UsbId id, MessageSink sink) : id_(id), sink_(std::move(sink)) {}

    WatchStart Start(std::string* message);
    void Stop();
    USB_HANDLE Plugged() {
        std::lock_guard<std::mutex> held(lock_);
        return handle_;
    }

private:
    static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                     void* watch);
    void RunEvents();
    void RunWatch();
    libusb_device* FindDevice();
    bool Arrive(libusb_device* device, std::string* fault);
    void Leave();
    void Say(const std::string& text) { sink_("USB device " + UsbIdText(id_) + ": " + text); }
    void Wake(bool* flag) {
        std::lock_guard<std::mutex> held(lock_);
        *flag = true;
        wake_.notify_all();
    }

    const UsbId id_;
    const MessageSink sink_;
    libusb_context* context_ = nullptr;
    libusb_hotplug_callback_handle hotplug_ = 0;
    bool hotplugging_ = false;
    std::atomic<bool> stopEvents_{false};
    std::thread events_;
    std::thread watch_;
    bool started_ = false;

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool arrived_ = false;  // a hot-plug event announced the device
    bool left_ = false;     // a hot-plug event or a transfer found it gone
    // Set by the watch thread (or Start before it runs); read by others under lock_.
    libusb_device* current_ = nullptr;
    std::unique_ptr<PassthroughDevice> model_;
    USB_HANDLE handle_ = nullptr;
};

int LIBUSB_CALL DeviceWatch::Impl::OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                             void* watch) {
    auto* self = static_cast<Impl*>(watch);
    std::lock_guard<std::mutex> held(self->lock_);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        self->arrived_ = true;
    } else if (device == self->current_) {
        self->left_ = true;
    }
    self->wake_.notify_all();
    return 0;  // stay registered
}

void DeviceWatch::Impl::RunEvents() {
    while (!stopEvents_) {
        timeval wait{0, kEventWaitMs * 1000};
        libusb_handle_events_timeout_completed(context_, &wait, nullptr);
    }
}

// The first connected device with the ids, with a reference of its own; NULL when none is.
libusb_device* DeviceWatch::Impl::FindDevice() {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS && descriptor.idVendor == id_.vendor &&
            descriptor.idProduct == id_.product) {
            found = libusb_ref_device(list[i]);
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    return found;
}

// Opens the device and plugs it on the bus; returns once the drivers have attached it.
bool DeviceWatch::Impl::Arrive(libusb_device* device, std::string* fault) {
    {
        std::lock_guard<std::mutex> held(lock_);
        left_ = false;
    }
    std::unique_ptr<PassthroughDevice> model = PassthroughDevice::Open(
        device, [this] { Wake(&left_); }, [this](const std::string& text) { Say(text); }, fault);
    if (!model) {
        return false;
    }
    USB_HANDLE handle = usb_bus::Plug(model.get());
    if (handle == nullptr) {
        *fault = "it cannot be plugged on the bus";
        return false;
    }
    {
        std::lock_guard<std::mutex> held(lock_);
        current_ = libusb_ref_device(device);
        model_ = std::move(model);
        handle_ = handle;
    }
    usb_bus::WaitForAttachWork();
    if (usb_bus::MatchClients(handle).empty()) {
        Say("no driver is registered for its ids; import a registry file that registers one (a 'registry' line, "
            "or CE_REGISTRY)");
    }
    return true;
}

// The bus ends the device's transfers and its drivers let it go; then libusb gives back what is
// still on the wire and the device is closed.
void DeviceWatch::Impl::Leave() {
    USB_HANDLE handle = nullptr;
    {
        std::lock_guard<std::mutex> held(lock_);
        handle = handle_;
    }
    if (handle == nullptr) {
        return;
    }
    usb_bus::Unplug(handle);
    model_->Close();
    std::lock_guard<std::mutex> held(lock_);
    model_.reset();
    handle_ = nullptr;
    libusb_unref_device(current_);
    current_ = nullptr;
}

void DeviceWatch::Impl::RunWatch() {
    std::unique_lock<std::mutex> held(lock_);
    while (!stopping_) {
        const auto news = [this] { return stopping_ || arrived_ || left_; };
        if (hotplugging_) {
            wake_.wait(held, news);
        } else {
            wake_.wait_for(held, kLookInterval, news);
        }
        if (stopping_) {
            break;
        }
        const bool left = left_;
        const bool arrived = arrived_;
        left_ = false;
        arrived_ = false;
        const bool plugged = handle_ != nullptr;
        held.unlock();
        if (left && plugged) {
            Leave();
        }
        if ((arrived || !hotplugging_) && Plugged() == nullptr) {
            if (libusb_device* device = FindDevice()) {
                std::string fault;
                if (!Arrive(device, &fault)) {
                    Say(fault);
                }
                libusb_unref_device(device);
            }
        }
        held.lock();
    }
}

WatchStart DeviceWatch::Impl::Start(std::string* message) {
    const int initialised = libusb_init(&context_);
    if (initialised != LIBUSB_SUCCESS) {
        context_ = nullptr;
        *message = "libusb cannot be started (" + std::string(libusb_error_name(initialised)) + ")";
        return WatchStart::failed;
    }
    started_ = true;
    events_ = std::thread(&Impl::RunEvents, this);
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
        hotplugging_ = libusb_hotplug_register_callback(
                           context_,
                           static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                             LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                           static_cast<libusb_hotplug_flag>(0), id_.vendor, id_.product, LIBUSB_HOTPLUG_MATCH_ANY,
                           &Impl::OnHotplug, this, &hotplug_) == LIBUSB_SUCCESS;
    }
    WatchStart result = WatchStart::absent;
    if (libusb_device* device = FindDevice()) {
        result = Arrive(device, message) ? WatchStart::plugged : WatchStart::failed;
        libusb_unref_device(device);
    } else {
        *message = "no such device is connected; it is plugged on the bus when it appears";
    }
    if (result != WatchStart::plugged) {
        *message = "USB device " + UsbIdText(id_) + ": " + *message;
    }
    watch_ = std::thread(&Impl::RunWatch, this);
    return result;
}

void DeviceWatch::Impl::Stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    Wake(&stopping_);
    watch_.join();
    if (hotplugging_) {
        libusb_hotplug_deregister_callback(context_, hotplug_);
        hotplugging_ = false;
    }
    Leave();
    stopEvents_ = true;
    libusb_interrupt_event_handler(context_);
    events_.join();
    libusb_exit(context_);
    context_ = nullptr;
}

DeviceWatch::DeviceWatch(UsbId id, MessageSink sink) : impl_(std::make_unique<Impl>(id, std::move(sink))) {}

DeviceWatch::~DeviceWatch() {
    Stop();
}

WatchStart DeviceWatch::Start(std::string* message) {
    return impl_->Start(message);
}

void DeviceWatch::Stop() {
    impl_->Stop();
}

USB_HANDLE DeviceWatch::Plugged() const {
    return impl_->Plugged();
}

}  // namespace usb_passthrough
