// Clients of stream devices: CreateFile on "SCRn:" runs the device's Open entry, DeviceIoControl its
// IOControl entry and CloseHandle its Close entry. A client handle is a kernel handle, so it is
// counted with the others and refused once closed.
#include "device_table.h"
#include "../kernel/kernel_objects.h"

using namespace ceplatform;

namespace {

struct StreamClient : KernelObject {
    StreamClient(std::shared_ptr<DeviceRecord> openedDevice, DWORD_PTR context)
        : KernelObject(ObjectKind::streamClient), device(std::move(openedDevice)), openContext(context) {}
    // A device deactivated in the meantime has already closed everything in its Deinit.
    BOOL AfterClose() override {
        return IsDeviceActive(*device) ? device->entries.close(openContext) : TRUE;
    }
    const std::shared_ptr<DeviceRecord> device;
    const DWORD_PTR openContext;
};

std::shared_ptr<StreamClient> FindClient(HANDLE handle) {
    std::lock_guard<std::mutex> guard(KernelLock());
    return LookupLocked<StreamClient>(handle, ObjectKind::streamClient);
}

}  // namespace

HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    std::shared_ptr<DeviceRecord> device = FindActiveDevice(name);
    if (device == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD_PTR openContext = device->entries.open(device->context, access, shareMode);
    if (openContext == 0) {
        return INVALID_HANDLE_VALUE;  // Open has set the reason
    }
    auto client = std::make_shared<StreamClient>(device, openContext);
    std::lock_guard<std::mutex> guard(KernelLock());
    return InsertHandleLocked(std::move(client));
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                     LPDWORD bytesReturned, LPVOID) {
    std::shared_ptr<StreamClient> client = FindClient(handle);
    if (client == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!IsDeviceActive(*client->device)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    return client->device->entries.ioControl(client->openContext, code, static_cast<PBYTE>(input), inputLength,
                                             static_cast<PBYTE>(output), outputLength, bytesReturned);
}
