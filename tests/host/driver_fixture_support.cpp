/*
 * Gives the driver tests two ways to reach a driver: through the device manager, with OpenReader,
 * Ioctl and CardState, or directly, through the table that EntriesOf fills. The byte helpers build
 * little-endian request bodies for both. HostTest::SetUp notes the platform's counts, Install and
 * Uninstall keep the list of installed models, and TearDown uninstalls what is left on it before
 * it compares the counts. A derived SetUp therefore has to call HostTest::SetUp before it installs
 * or plugs anything.
 */
#include "driver_fixture.h"

#include <algorithm>

#include "usb_bus.h"

namespace {

template <typename Entry>
Entry Find(HMODULE library, LPCWSTR name) {
    return reinterpret_cast<Entry>(GetProcAddress(library, name));
}

}  // namespace

DriverEntries EntriesOf(const std::string& model) {
    HMODULE library = LoadLibrary(LibraryName(model).c_str());
    // A non-fatal check, because ASSERT macros need a function that returns void. Without the
    // library the test is marked failed and the caller gets a table of null entries.
    EXPECT_NE(library, nullptr) << model;
    DriverEntries entries{};
    if (library == nullptr) {
        return entries;
    }
    entries.init = Find<PFN_DEVICE_INIT>(library, u"SCR_Init");
    entries.deinit = Find<PFN_DEVICE_DEINIT>(library, u"SCR_Deinit");
    entries.open = Find<PFN_DEVICE_OPEN>(library, u"SCR_Open");
    entries.close = Find<PFN_DEVICE_CLOSE>(library, u"SCR_Close");
    entries.ioControl = Find<PFN_DEVICE_IOCONTROL>(library, u"SCR_IOControl");
    entries.read = Find<DWORD (*)(DWORD_PTR, LPVOID, DWORD)>(library, u"SCR_Read");
    entries.write = Find<DWORD (*)(DWORD_PTR, LPCVOID, DWORD)>(library, u"SCR_Write");
    entries.seek = Find<DWORD (*)(DWORD_PTR, LONG, WORD)>(library, u"SCR_Seek");
    return entries;
}

IoResult Ioctl(HANDLE device, DWORD code, const Bytes& input, DWORD outputLength) {
    Bytes in = input;
    Bytes out(outputLength);
    DWORD returned = 0;
    // Cleared first so that an error left by an earlier call is not reported as this request's.
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = DeviceIoControl(device, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                    out.empty() ? nullptr : out.data(), outputLength, &returned, nullptr);
    IoResult result{ok != FALSE, ok ? 0 : GetLastError(), {}};
    // A returned count above outputLength leaves output empty, as copying that many bytes would
    // read past the end of the buffer.
    if (ok && returned <= out.size()) {
        result.output.assign(out.begin(), out.begin() + returned);
    }
    return result;
}

DWORD CardState(HANDLE device) {
    const IoResult result = Ioctl(device, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(DWORD));
    if (!result.ok || result.output.size() != sizeof(DWORD)) {
        return 0xFFFFFFFF;
    }
    const Bytes& state = result.output;
    // Lowest byte first: 02 00 00 00 gives 2. The top byte is widened before its shift because
    // 0x80 or more, shifted by 24 as an int, would reach the sign bit.
    return state[0] | state[1] << 8 | state[2] << 16 | static_cast<DWORD>(state[3]) << 24;
}

Bytes Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

Bytes IoHeader(DWORD protocol) {
    // The second field is the header's own length, so protocol 2 gives 02 00 00 00 08 00 00 00.
    return Join(Dword(protocol), Dword(sizeof(SCARD_IO_REQUEST)));
}

Bytes Join(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

HANDLE OpenReader(const std::u16string& deviceName) {
    return CreateFile(deviceName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::vector<std::u16string> ActiveDeviceNames() {
    std::vector<std::u16string> names;
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        names.push_back(device.name);
    }
    return names;
}

std::vector<Bytes> CommandsSent(const SimCcidReader& reader) {
    std::vector<Bytes> commands;
    for (const SimCcidMessage& message : reader.Messages()) {
        if (message.pipe == SimPipe::bulkOut) {
            commands.push_back(message.bytes);
        }
    }
    return commands;
}

void HostTest::SetUp() {
    platform_test::SetClockCompression(kClockCompression);
    usb_bus::SetHostWorkOnCallingThread(hostWorkOnCallingThread_);
    allocationsAtStart_ = platform_test::LiveAllocations();
    handlesAtStart_ = platform_test::LiveHandles();
    registryKeysAtStart_ = platform_test::OpenRegistryKeys();
}

void HostTest::TearDown() {
    // Calls the host driver directly, since Uninstall erases from installed_ and would invalidate
    // this loop's iterator. It runs before the checks because what an installed driver still holds
    // would count against them.
    for (const std::string& model : installed_) {
        usb_bus::UnInstallClientDriver(LibraryName(model).c_str());
    }
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
    EXPECT_TRUE(platform_test::ActiveDevices().empty());
    EXPECT_TRUE(platform_test::IntroducedReaders().empty());
    EXPECT_EQ(usb_bus::OpenPipeCount(), 0);
    EXPECT_EQ(usb_bus::OpenTransferCount(), 0);
    EXPECT_EQ(platform_test::LiveAllocations(), allocationsAtStart_);
    EXPECT_EQ(platform_test::LiveHandles(), handlesAtStart_);
    EXPECT_EQ(platform_test::OpenRegistryKeys(), registryKeysAtStart_);
    // These settings belong to the process, not to the fixture, so they are reset here to keep one
    // test's failures out of the next.
    platform_test::ClearAllocationFailures();
    platform_test::ClearActivationFailures();
    platform_test::RefuseReaderIntroductions(false);
    usb_bus::SetHostWorkOnCallingThread(false);
}

void HostTest::Install(const std::string& model) {
    // A failed assertion returns from Install alone: the model stays off the list and the calling
    // test goes on.
    ASSERT_TRUE(usb_bus::InstallClientDriver(LibraryName(model).c_str())) << model;
    installed_.push_back(model);
}

void HostTest::Uninstall(const std::string& model) {
    EXPECT_TRUE(usb_bus::UnInstallClientDriver(LibraryName(model).c_str())) << model;
    // Taken off the list so that TearDown does not uninstall the model a second time.
    installed_.erase(std::remove(installed_.begin(), installed_.end(), model), installed_.end());
}

USB_HANDLE HostTest::Plug(SimCcidReader& reader) {
    USB_HANDLE device = reader.Plug();
    usb_bus::WaitForAttachWork();
    return device;
}
