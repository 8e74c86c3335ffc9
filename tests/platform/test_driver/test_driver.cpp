// The test driver: stream entry points with the prefix "SCR", the three USB client entry points
// and a library entry, each recording its call.
#include "test_driver.h"

#include "devload.h"
#include "pkfuncs.h"
#include "winreg.h"

namespace {

constexpr char16_t kPrefix[] = u"SCR";

// Allocated on first use and not freed, so an entry that runs as late as a library detach can
// still record its call.
TestDriverControl& Control() {
    static TestDriverControl* control = new TestDriverControl;
    return *control;
}

// Takes the process and thread ids at the moment of the call, so it has to run on the thread that
// entered the driver.
void Record(const char* entry, DWORD_PTR context, DWORD value, const std::u16string& text = std::u16string()) {
    Control().Record({entry, context, value, GetCallerVMProcessId(), GetCurrentThreadId(), text});
}

// One attached device (or interface) and the stream device activated for it.
struct AttachBlock {
    // Filled in once the activation returns; the close notification needs it to deactivate the
    // device.
    HANDLE device;
};

BOOL DeviceNotification(LPVOID parameter, DWORD code, LPDWORD*, LPDWORD*, LPDWORD*, LPDWORD*) {
    Record("Notification", reinterpret_cast<DWORD_PTR>(parameter), code);
    if (code != USB_CLOSE_DEVICE) {
        return FALSE;
    }
    // This is the block USBDeviceAttach registered, and it is freed here. The device must be
    // deactivated first, because the block's address is also the instance the stream entries
    // receive.
    auto* block = static_cast<AttachBlock*>(parameter);
    DeactivateDevice(block->device);
    LocalFree(block);
    return TRUE;
}

LONG SetText(HKEY key, LPCWSTR name, LPCWSTR text) {
    // The size is in bytes and includes the terminator: "SCR" gives (3 + 1) * 2 = 8.
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
}

}  // namespace

extern "C" {

TestDriverControl* TestDriverControlBlock(void) {
    return &Control();
}

BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
    Record("DllMain", 0, reason);
    // Turning off thread calls at attach keeps thread starts and ends out of the recorded entry
    // calls.
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}

BOOL USBInstallDriver(LPCWSTR libraryName) {
    Record("USBInstallDriver", 0, 0, libraryName);
    // A copy is passed on, so the settings the test placed in the control block stay as they were.
    USB_DRIVER_SETTINGS settings = Control().settings;
    if (!RegisterClientDriverID(kTestDriverId) ||
        !RegisterClientSettings(libraryName, kTestDriverId, nullptr, &settings)) {
        return FALSE;
    }
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kTestDriverKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return FALSE;
    }
    // The prefix is not written if the library name fails, and the key is closed in either case
    // before the result is returned.
    const bool written = SetText(key, u"Dll", libraryName) == ERROR_SUCCESS && SetText(key, u"Prefix", kPrefix) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written ? TRUE : FALSE;
}

BOOL USBUnInstallDriver(void) {
    Record("USBUnInstallDriver", 0, 0);
    USB_DRIVER_SETTINGS settings = Control().settings;
    // Withdraws in the reverse order of the install. If the settings cannot be withdrawn the id is
    // left registered; the driver key is deleted either way, and the result speaks only for the
    // registrations.
    const BOOL withdrawn = UnRegisterClientSettings(kTestDriverId, nullptr, &settings) &&
                           UnRegisterClientDriverID(kTestDriverId);
    RegDeleteKey(HKEY_LOCAL_MACHINE, kTestDriverKey);
    return withdrawn;
}

BOOL USBDeviceAttach(USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE usbInterface, LPCWSTR driverId,
                     LPBOOL acceptControl, const USB_DRIVER_SETTINGS*, DWORD) {
    // A null interface means the driver is offered the device as a whole, which is recorded as
    // kWholeDevice.
    const DWORD number = usbInterface != nullptr ? usbInterface->Descriptor.bInterfaceNumber : kWholeDevice;
    Record("USBDeviceAttach", 0, number, driverId);
    *acceptControl = FALSE;
    if (!Control().acceptAttach) {
        return FALSE;
    }
    auto* block = static_cast<AttachBlock*>(LocalAlloc(LPTR, sizeof(AttachBlock)));
    if (block == nullptr) {
        return FALSE;
    }
    // The block goes along as the client information, which SCR_Init reads back from the active
    // key and answers as the instance.
    block->device = ActivateDeviceEx(kTestDriverKey, nullptr, 0, block);
    if (block->device == nullptr) {
        // No notification is registered yet, so nothing else would free the block.
        LocalFree(block);
        return FALSE;
    }
    // From here on the block belongs to DeviceNotification, which frees it on USB_CLOSE_DEVICE.
    funcs->lpRegisterNotificationRoutine(device, DeviceNotification, block);
    *acceptControl = TRUE;
    return TRUE;
}

// Answers the client information as the instance, after checking that the active key holds it
// whole; 0 without client information or when told to refuse.
DWORD_PTR SCR_Init(LPCWSTR activeKey, LPCVOID busContext) {
    HKEY key = nullptr;
    LPCVOID clientInfo = nullptr;
    WCHAR name[16] = {};
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &key) == ERROR_SUCCESS) {
        // The value holds a pointer, so the room offered is the size of a pointer, not of a DWORD.
        DWORD size = sizeof(clientInfo);
        RegQueryValueEx(key, u"ClientInfo", nullptr, nullptr, reinterpret_cast<LPBYTE>(&clientInfo), &size);
        // Leaves one character free: 32 - 2 = 30 bytes. With the array zeroed beforehand, the name
        // stays terminated even if the stored text is not.
        size = sizeof(name) - sizeof(WCHAR);
        RegQueryValueEx(key, u"Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(name), &size);
        RegCloseKey(key);
    }
    // Gives 1 when the pointer read back equals the one passed in, which includes both being null.
    const DWORD whole = clientInfo == busContext ? 1 : 0;
    Record("Init", reinterpret_cast<DWORD_PTR>(clientInfo), whole, name);
    // The call is recorded before it is refused, so a test sees refused calls too.
    return Control().refuseInit ? 0 : reinterpret_cast<DWORD_PTR>(clientInfo);
}

BOOL SCR_Deinit(DWORD_PTR instance) {
    Record("Deinit", instance, 0);
    return TRUE;
}

DWORD_PTR SCR_Open(DWORD_PTR instance, DWORD access, DWORD) {
    Record("Open", instance, access);
    // The instance doubles as the open handle, so Close and IOControl record the same context
    // value as Init.
    return instance;
}

BOOL SCR_Close(DWORD_PTR handle) {
    Record("Close", handle, 0);
    return TRUE;
}

// Answers the input reversed.
BOOL SCR_IOControl(DWORD_PTR handle, DWORD code, PBYTE input, DWORD inputLength, PBYTE output, DWORD outputLength,
                   PDWORD bytesReturned) {
    Record("IOControl", handle, code);
    // The whole input has to fit in the output; otherwise the call fails with nothing written and
    // the byte count untouched.
    if (code == kFailingIoControl || inputLength > outputLength) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    for (DWORD i = 0; i < inputLength; ++i) {
        // Input 1, 2, 3 gives 3, 2, 1. The buffers must not overlap: in place the result would be
        // 3, 2, 3.
        output[i] = input[inputLength - 1 - i];
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = inputLength;
    }
    return TRUE;
}

}  // extern "C"
