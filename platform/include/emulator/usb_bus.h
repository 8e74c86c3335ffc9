// The emulated USB bus: the side of the USB host driver that device models and tests see.
//
// How to use it:
//   - A device model (a simulated reader, a test double) derives from usb_bus::DeviceModel. It
//     describes itself once with Layout() and receives every transfer through Submit().
//   - usb_bus::Plug(&model) attaches it and returns its USB_HANDLE; usb_bus::Functions() is the
//     USB_FUNCS table a client driver gets at attach time. Together they let a test drive the
//     client side exactly as USBDeviceAttach would.
//   - A model answers a transfer, at once inside Submit() or later from any thread, with
//     usb_bus::CompleteTransfer(). The bus copies IN data into the client's buffer and runs the
//     client's completion routine on its own host-driver thread, never inside the issuing call.
//     Completing a transfer the client has already closed (cancelled) answers false and moves
//     nothing, so a model keeps its data for the next transfer.
//   - A client that closes a transfer before it completes cancels it: the bus ends it at once and
//     tells the model through Cancel(), which simulated models may ignore.
//   - usb_bus::Unplug() completes every pending transfer of the device with
//     USB_DEVICE_NOT_RESPONDING_ERROR, lets their completion routines run, then calls each
//     registered notification routine with USB_CLOSE_DEVICE on a host-driver thread, and returns
//     when all of that is done. From then on the bus never calls the model again, so the model may
//     be destroyed. Do not call Unplug from inside Submit() or from a completion routine.
//   - OpenPipeCount() and OpenTransferCount() let a test check that a client released everything.
//   - MatchClients() applies the client registrations in the registry to a plugged device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <usbdi.h>

namespace usb_bus {

// ---- What a device presents ---------------------------------------------------------------------
struct EndpointLayout {
    USB_ENDPOINT_DESCRIPTOR descriptor;
    std::vector<BYTE> extended;  // class-specific bytes after the endpoint descriptor, if any
};

struct InterfaceLayout {
    // bNumEndpoints is set by the bus from `endpoints`, so it always matches what is there.
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<BYTE> extended;  // class-specific descriptor after the interface (CCID: 54 bytes)
    std::vector<EndpointLayout> endpoints;
};

struct DeviceLayout {
    USB_DEVICE_DESCRIPTOR descriptor;
    std::vector<InterfaceLayout> interfaces;
};

// ---- Transfers as a device model sees them ------------------------------------------------------
typedef uint64_t TransferId;  // never reused; a stale id is simply not pending any more

struct TransferRequest {
    TransferId id;
    BYTE endpointAddress;  // 0 for the default control pipe; bit 7 set for IN
    BYTE endpointType;     // USB_ENDPOINT_TYPE_CONTROL, _BULK or _INTERRUPT
    bool in;               // device to host
    DWORD flags;           // as the client passed them (USB_IN_TRANSFER, USB_SHORT_TRANSFER_OK)
    DWORD length;          // bytes asked for (IN) or offered (OUT)
    const BYTE* outData;   // OUT data; valid only during Submit(), so copy what you keep
    BYTE setup[8];         // control transfers: the SETUP packet (bmRequestType, bRequest, ...)
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // Read once, when the device is plugged.
    virtual DeviceLayout Layout() = 0;
    // A new transfer for the device. Answer false to refuse it: the issuing call then returns
    // NULL. Answer true and complete it now or later with CompleteTransfer(). Runs on the client's
    // thread without any bus lock held; it may call CompleteTransfer() directly.
    virtual bool Submit(const TransferRequest& request) = 0;
    // The client closed a transfer that was still pending (or closed its pipe): the bus has already
    // ended it as cancelled, and a later CompleteTransfer() for it answers false. A model that
    // stands for real hardware withdraws the request from the wire here. Runs on the closing
    // thread without any bus lock held, never after Unplug() has returned.
    virtual void Cancel(TransferId id) { (void)id; }
};

// Ends a pending transfer. IN: `data` holds the bytes the device sends (`length` of them; more
// than the client asked for is cut and reported as USB_DATA_OVERRUN_ERROR; fewer without
// USB_SHORT_TRANSFER_OK as USB_DATA_UNDERRUN_ERROR). OUT: `length` is the number of bytes the
// device took and `data` is not read. false when the transfer is no longer pending (closed,
// cancelled or already completed): nothing was moved.
bool CompleteTransfer(TransferId id, const BYTE* data, DWORD length, DWORD usbError);
bool IsTransferPending(TransferId id);

// ---- Plugging -----------------------------------------------------------------------------------
// NULL when the model is already plugged or is NULL.
USB_HANDLE Plug(DeviceModel* model);
void Unplug(USB_HANDLE device);
long PluggedDeviceCount();

// The host driver's operation table (the one handed to USBDeviceAttach).
LPCUSB_FUNCS Functions();

// ---- Counters for tests --------------------------------------------------------------------------
long OpenPipeCount();      // opened and not yet closed
long OpenTransferCount();  // issued and not yet closed, pending or not
// Returns once every completion routine of a transfer completed so far has run: the settle
// routine for a thread on settled time (platform_test::SetSettledTimeOnThisThread).
void WaitForCompletionRoutines();

// ---- Capture ------------------------------------------------------------------------------------
// Records every transfer of the bus from now on into a pcap file in the Linux usbmon format
// (LINKTYPE_USB_LINUX_MMAPPED, 220), which Wireshark and tshark open and decode with their USB and
// USB CCID dissectors: each transfer as a submission and a completion with the platform clock's
// time stamps, one device number per plugged device, and for every device plugged from now on the
// GET_DESCRIPTOR answers of its enumeration. A capture already running is stopped first.
// False, with the reason, when the file cannot be created. When a later write fails (a full disk)
// the capture stops by itself and `stopped` is called once with the reason; the bus works on.
// `stopped` runs on the thread whose transfer was being recorded, with host-driver locks held: it
// must only report (for example print a line), never call into the bus.
bool StartCapture(const std::string& path, std::function<void(const std::string& reason)> stopped,
                  std::string* reason);
// Flushes and closes the file; nothing is recorded after it returns.
void StopCapture();
bool CaptureRunning();

// ---- Client matching ----------------------------------------------------------------------------
// One candidate driver for a device. usbInterface is NULL when the registration matches the whole
// device, or the matching interface when it names an interface class, subclass or protocol (one
// candidate per matching interface). Candidates come most specific first (the most fields that are
// not USB_NO_INFO), then in the order of their registry keys (under HKEY_LOCAL_MACHINE, key
// Drivers\USB\LoadClients), where RegisterClientSettings writes them and an OS image may hold them.
struct ClientMatch {
    std::u16string driverId;
    std::u16string libraryName;
    USB_DRIVER_SETTINGS settings;
    LPCUSB_INTERFACE usbInterface;
};
std::vector<ClientMatch> MatchClients(USB_HANDLE device);

// ---- Client drivers -----------------------------------------------------------------------------
// Plugging a device queues its attach work on a host-driver thread: the device is matched
// against the registered settings and offered to the matching drivers (the library named at
// registration is loaded and its USBDeviceAttach called), once for a registration of the whole
// device and once per matching interface for a registration that names an interface class; the
// first driver that accepts a device or interface keeps it. Unplug waits for the device's attach
// work to end before the notification routines run.
//
// Loads the client driver library (for example "q30u.dll") and calls its USBInstallDriver with
// that name; when that answers TRUE, every plugged device is offered again. True when the
// library loaded and USBInstallDriver answered TRUE.
bool InstallClientDriver(LPCWSTR libraryName);
// Loads the library and calls its USBUnInstallDriver; true when that answered TRUE.
bool UnInstallClientDriver(LPCWSTR libraryName);
// Returns when all the attach work queued before the call has ended.
void WaitForAttachWork();

// ---- Host-driver work on the calling thread ---------------------------------------------------------
// For tests whose one thread alone plugs, drives and unplugs the devices: while set, Plug offers
// the device to the client drivers on the calling thread and returns once their attach (and so
// the activations) has ended; Unplug calls the notification routines on the calling thread; a
// transfer that a thread on settled time completes (inside Submit, by CompleteTransfer, by the
// unplug) does not wake the completion thread: its routine runs at that thread's next settle or
// at the unplug; and WaitForCompletionRoutines (the settle routine) and Unplug run the routines
// still queued on the calling thread. A client sees the same calls in the same order, only
// without the hand-overs between threads; the threads a client starts itself still run as
// threads. Set it while no device is plugged.
void SetHostWorkOnCallingThread(bool on);
bool HostWorkOnCallingThread();

}  // namespace usb_bus
