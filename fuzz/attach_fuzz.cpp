// The USB attach on arbitrary descriptors: device identifiers (mostly those of a fuzzed model, so
// that its driver is offered the device), interfaces with any class, numbers and endpoints, any
// class-specific bytes or a CCID class descriptor with any field values, any language list and
// strings, and a heap allocation, event or thread creation that fails on the way. Whatever the driver makes of it, each stream device it activates opens, answers a state
// query and closes, and after the unplug every pipe, transfer, heap block, handle, thread, active
// device and reader name is gone.
#include "fuzz_check.h"
#include "platform_resources.h"
#include "fuzz_input.h"
#include "fuzz_reader.h"
#include "platform_test.h"
#include "usb_bus.h"
#include "winsmcrd.h"

namespace {

const size_t kMaxInterfaces = 4;
const size_t kMaxEndpoints = 5;

void FuzzClassDescriptor(SimCcidClassDescriptor& ccid, FuzzInput& input) {
    const uint8_t fields = input.Byte();
    if (fields & 1) ccid.bMaxSlotIndex = input.Byte();
    if (fields & 2) ccid.dwProtocols = input.Dword();
    if (fields & 4) {
        ccid.dwDefaultClock = input.Dword();
        ccid.dwMaximumClock = input.Dword();
        ccid.bNumClockSupported = input.Byte();
    }
    if (fields & 8) {
        ccid.dwDataRate = input.Dword();
        ccid.dwMaxDataRate = input.Dword();
        ccid.bNumDataRatesSupported = input.Byte();
    }
    if (fields & 16) ccid.dwMaxIFSD = input.Dword();
    if (fields & 32) ccid.dwFeatures = input.Dword();
    if (fields & 64) ccid.dwMaxCCIDMessageLength = input.Dword();
    if (fields & 128) {
        ccid.bLength = input.Byte();
        ccid.bDescriptorType = input.Byte();
        ccid.dwMechanical = input.Dword();
        ccid.bMaxCCIDBusySlots = input.Byte();
    }
}

void FuzzInterface(SimInterface& usbInterface, FuzzInput& input) {
    const uint8_t fields = input.Byte();
    if (fields & 1) usbInterface.interfaceNumber = input.Byte();
    if (fields & 2) usbInterface.alternateSetting = input.Byte();
    if (fields & 4) {
        usbInterface.interfaceClass = input.Byte();
        usbInterface.interfaceSubClass = input.Byte();
        usbInterface.interfaceProtocol = input.Byte();
    }
    FuzzClassDescriptor(usbInterface.ccid, input);
    if (fields & 8) {
        usbInterface.rawClassDescriptor = input.SizedBytes(90);
    }
    if (fields & 16) {
        usbInterface.endpoints.resize(input.Below(kMaxEndpoints + 1));
        for (SimEndpoint& endpoint : usbInterface.endpoints) {
            endpoint = {input.Byte(), input.Byte(), input.Word(), input.Byte()};
        }
    }
}

SimReaderConfig ConfigFrom(FuzzInput& input) {
    SimReaderConfig config = FuzzModelConfig(PickModel(input));
    const uint8_t fields = input.Byte();
    if (fields & 1) config.productId = input.Word();
    if (fields & 2) config.vendorId = input.Word();
    if (fields & 4) {
        config.iManufacturer = input.Byte();
        config.iProduct = input.Byte();
        config.iSerialNumber = input.Byte();
    }
    if (fields & 8) {
        config.languages.resize(input.Below(4));
        for (WORD& language : config.languages) language = input.Word();
    }
    if (fields & 16) {
        config.strings.clear();
        for (unsigned i = input.Below(4); i > 0; --i) {
            const BYTE index = input.Byte();
            const std::vector<uint8_t> bytes = input.SizedBytes(140);
            config.strings[index] = std::u16string(bytes.begin(), bytes.end());
        }
    }
    if (fields & 32) {
        config.interfaces.resize(1 + input.Below(kMaxInterfaces));
    }
    for (SimInterface& usbInterface : config.interfaces) {
        if (input.Flag()) FuzzInterface(usbInterface, input);
    }
    if (fields & 64) config.slotCount = 1 + input.Below(4);
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzDriversInstall();
    FuzzInput input(data, size);
    const PlatformResources before = PlatformResources::Now();
    {
        SettledTime settled;
        SimCcidReader reader(ConfigFrom(input));
        reader.SetRecording(false);  // nothing reads the reader's records
        // What is left of the input may make a heap allocation, event or thread creation fail on
        // the way through the attach, the activations, the opens and the unplug.
        const bool failureArmed = ArmFailure(input);
        reader.Plug();
        usb_bus::WaitForAttachWork();
        for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
            SetLastError(ERROR_SUCCESS);
            HANDLE open = CreateFile(device.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
            if (open == INVALID_HANDLE_VALUE && failureArmed) {
                FUZZ_CHECK(GetLastError() != ERROR_SUCCESS, "a failed open of a stream device without a status");
                continue;
            }
            FUZZ_CHECK(open != INVALID_HANDLE_VALUE, "an activated stream device does not open");
            DWORD state = 0xFFFFFFFF;
            DWORD returned = 0;
            const BOOL ok = DeviceIoControl(open, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &state, sizeof(state),
                                            &returned, nullptr);
            FUZZ_CHECK(ok && returned == sizeof(state) && state <= SCARD_SPECIFIC, "state query on an attached reader");
            FUZZ_CHECK(CloseHandle(open), "close of an opened stream device");
        }
        reader.Unplug();
        usb_bus::WaitForAttachWork();
        ClearFailures();
        ClearPlatformRecords();
    }
    CheckResourcesReturned(before, "after the unplug");
    return 0;
}
