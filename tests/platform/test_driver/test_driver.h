// A small stream and USB client driver for the platform's tests ("testdrv.dll"). It records every
// entry-point call it receives, and a test steers it through its control block, reached with
// GetProcAddress(LoadLibrary(u"testdrv.dll"), u"TestDriverControlBlock").
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "usbdi.h"

constexpr char16_t kTestDriverLibrary[] = u"testdrv.dll";
constexpr char16_t kTestDriverId[] = u"TESTDRV";
constexpr char16_t kTestDriverKey[] = u"Drivers\\USB\\TESTDRV";
constexpr DWORD kWholeDevice = 0xFFFFFFFFu;  // the interface number a whole-device attach records
constexpr DWORD kFailingIoControl = 0x00220000u;  // IOControl refuses it with ERROR_NOT_SUPPORTED

struct DriverCall {
    std::string entry;      // "DllMain", "USBInstallDriver", "USBDeviceAttach", "Init", "Open", ...
    DWORD_PTR context = 0;  // Init: the client information; Open, IOControl, Close, Deinit: the handle
    DWORD value = 0;        // DllMain: reason; USBDeviceAttach: interface number; IOControl: code;
                            // Notification: code; Init: 1 when "ClientInfo" held the whole pointer
    DWORD caller = 0;       // GetCallerVMProcessId() inside the call
    DWORD thread = 0;       // GetCurrentThreadId() inside the call
    std::u16string text;    // Init: "Name" of the active key; USBInstallDriver: the library name;
                            // USBDeviceAttach: the driver identifier
};

struct TestDriverControl {
    std::mutex lock;
    std::vector<DriverCall> calls;
    // What USBInstallDriver registers; the test sets it before installing.
    USB_DRIVER_SETTINGS settings{};
    // USBDeviceAttach activates one stream device per attach when it accepts.
    bool acceptAttach = true;
    bool refuseInit = false;

    void Record(const DriverCall& call) {
        std::lock_guard<std::mutex> held(lock);
        calls.push_back(call);
    }
    std::vector<DriverCall> Calls() {
        std::lock_guard<std::mutex> held(lock);
        return calls;
    }
    std::vector<DriverCall> CallsTo(const std::string& entry) {
        std::lock_guard<std::mutex> held(lock);
        std::vector<DriverCall> matching;
        for (const DriverCall& call : calls) {
            if (call.entry == entry) {
                matching.push_back(call);
            }
        }
        return matching;
    }
};

typedef TestDriverControl* (*TestDriverControlEntry)(void);
