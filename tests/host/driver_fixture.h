// The fixture of the driver tests: drivers installed through the platform's USB host driver,
// simulated readers plugged into its bus, and at the end of every test a check that everything
// the driver took is back: no active device, no introduced reader name, no open pipe or transfer,
// and the heap, kernel handles and registry keys as the test found them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ccid_reader.h"
#include "devload.h"
#include "eventually.h"
#include "models.h"
#include "platform_records.h"
#include "platform_test.h"
#include "t1_frame.h"
#include "winsmcrd.h"

// Every sleep and timed wait of the platform runs this much faster in these tests. The 10000 ms
// waits for USB transfers still last a second of real time, which even a loaded sanitizer run
// meets.
constexpr DWORD kClockCompression = 10;

// The control code that clears both card-wait events (the resource manager sends it before a
// card wait).
constexpr DWORD kResetCardWait = 0x310044;

using Bytes = std::vector<BYTE>;

// The stream entry points of a driver library, called directly.
struct DriverEntries {
    PFN_DEVICE_INIT init;
    PFN_DEVICE_DEINIT deinit;
    PFN_DEVICE_OPEN open;
    PFN_DEVICE_CLOSE close;
    PFN_DEVICE_IOCONTROL ioControl;
    DWORD (*read)(DWORD_PTR, LPVOID, DWORD);
    DWORD (*write)(DWORD_PTR, LPCVOID, DWORD);
    DWORD (*seek)(DWORD_PTR, LONG, WORD);
};
// Loads the library (the reference is kept for the process) and looks the entry points up.
DriverEntries EntriesOf(const std::string& model);

struct IoResult {
    bool ok;
    DWORD error;  // GetLastError() after a failure
    Bytes output;  // the bytes returned
};
IoResult Ioctl(HANDLE device, DWORD code, const Bytes& input = {}, DWORD outputLength = 0);
// IOCTL_SMARTCARD_GET_STATE; 0xFFFFFFFF when the request fails.
DWORD CardState(HANDLE device);
Bytes Dword(DWORD value);
// The 8-byte SCARD_IO_REQUEST header.
Bytes IoHeader(DWORD protocol);
Bytes Join(Bytes first, const Bytes& second);

// Opens "SCRn:" through the device manager; INVALID_HANDLE_VALUE when refused.
HANDLE OpenReader(const std::u16string& deviceName);
// The names of the active devices, in activation order.
std::vector<std::u16string> ActiveDeviceNames();
// The CCID commands (whole messages) the driver sent to the reader.
std::vector<Bytes> CommandsSent(const SimCcidReader& reader);

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The host driver's attach and notification work runs on the test's thread (Plug and Unplug
    // return once it has ended), unless a test of those threads themselves clears this before
    // SetUp. The driver's own threads run as threads either way.
    bool hostWorkOnCallingThread_ = true;

    // USBInstallDriver through the USB host driver; the test uninstalls it at the end.
    void Install(const std::string& model);
    void Uninstall(const std::string& model);
    // Plugs the device and waits for the attach work.
    USB_HANDLE Plug(SimCcidReader& reader);

private:
    std::vector<std::string> installed_;
    long allocationsAtStart_ = 0;
    long handlesAtStart_ = 0;
    long registryKeysAtStart_ = 0;
};
