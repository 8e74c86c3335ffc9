// Every failure path of a reader's life: attach, open, power, protocol selection, an exchange,
// close and unplug run again and again, with the N-th heap allocation, event creation or thread
// creation failing, N = 0, 1, 2 ... until a whole run needs fewer than N. Each run must end every
// call with a status and leave no heap block, handle, thread, pipe, transfer, active device or
// reader name behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "ccid_reader.h"
#include "iso_card.h"
#include "devload.h"
#include "platform_resources.h"
#include "platform_test.h"
#include "reader_models.h"
#include "usb_bus.h"
#include "winsmcrd.h"

namespace {

// Gentle enough that a loaded machine does not let the attach's or an exchange's waits run out,
// which would end a run before the planned failure and cut the walk short or make it endless.
const DWORD kClockCompression = 100;
const unsigned kMostFailurePoints = 500;

std::vector<BYTE> Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// A control request whose failure must carry a status.
bool Control(HANDLE device, DWORD code, std::vector<BYTE> input, DWORD outputLength) {
    std::vector<BYTE> output(outputLength);
    DWORD returned = 0;
    SetLastError(0x5EA1);
    const BOOL ok = DeviceIoControl(device, code, input.data(), static_cast<DWORD>(input.size()),
                                    output.empty() ? nullptr : output.data(), outputLength, &returned, nullptr);
    if (!ok) {
        EXPECT_NE(GetLastError(), 0x5EA1u) << "control code " << std::hex << code << " failed without a status";
        EXPECT_NE(GetLastError(), 0u) << "control code " << std::hex << code << " failed without a status";
    }
    return ok;
}

// One reader's life on the given model.
void ReaderLife(const std::string& model) {
    SimReaderConfig config = ReaderModelConfig(*FindReaderModel(model));
    SimCcidReader reader(config);
    reader.InsertCard(0, std::make_shared<SimIsoCard>());
    reader.Plug();
    usb_bus::WaitForAttachWork();
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        HANDLE open = CreateFile(device.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (open == INVALID_HANDLE_VALUE) {
            EXPECT_NE(GetLastError(), 0u);
            continue;
        }
        if (Control(open, IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 64) &&
            Control(open, IOCTL_SMARTCARD_SET_PROTOCOL, Dword(SCARD_PROTOCOL_T1), 4)) {
            std::vector<BYTE> transmit = Dword(SCARD_PROTOCOL_T1);
            const std::vector<BYTE> rest = {8, 0, 0, 0, 0x80, 0xEE, 0x00, 0x00, 0x02, 0x12, 0x34, 0x00};
            transmit.insert(transmit.end(), rest.begin(), rest.end());
            Control(open, IOCTL_SMARTCARD_TRANSMIT, transmit, 300);
        }
        EXPECT_TRUE(CloseHandle(open));
    }
    reader.Unplug();
    usb_bus::WaitForAttachWork();
}

bool HeapFailurePending() {
    HLOCAL probe = LocalAlloc(LPTR, 1);
    LocalFree(probe);
    return probe == nullptr;
}

struct FailureKind {
    const char* name;
    std::function<void(unsigned)> arm;
    std::function<bool()> pending;
};

class FailureWalk : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        platform_test::SetClockCompression(kClockCompression);
        for (const char* model : {"q30u", "q60ua1"}) {
            const std::string name(model);
            ASSERT_TRUE(usb_bus::InstallClientDriver(std::u16string(name.begin(), name.end()).append(u".dll").c_str()));
        }
    }

    void Walk(const FailureKind& kind) {
        const PlatformResources before = PlatformResources::Now();
        unsigned point = 0;
        for (; point < kMostFailurePoints; ++point) {
            kind.arm(point);
            ReaderLife(GetParam());
            const bool pending = kind.pending();
            platform_test::ClearAllocationFailures();
            platform_test::ClearCreationFailures();
            CheckResourcesReturned(before, kind.name);
            if (pending || ::testing::Test::HasFailure()) {
                break;
            }
        }
        std::printf("%s: %u failure points walked\n", kind.name, point + 1);
        EXPECT_LT(point, kMostFailurePoints) << kind.name << ": the walk did not reach a run without failure";
        EXPECT_GT(point, 0u) << kind.name << ": a reader's life needs at least one";
    }
};

TEST_P(FailureWalk, EveryHeapAllocation) {
    Walk({"heap allocation", [](unsigned n) { platform_test::FailAllocationAfter(n); }, HeapFailurePending});
}

TEST_P(FailureWalk, EveryEventCreation) {
    Walk({"event creation",
          [](unsigned n) { platform_test::FailCreationAfter(platform_test::KernelCreation::event, n); },
          [] { return platform_test::CreationFailurePending(platform_test::KernelCreation::event); }});
}

TEST_P(FailureWalk, EveryThreadCreation) {
    Walk({"thread creation",
          [](unsigned n) { platform_test::FailCreationAfter(platform_test::KernelCreation::thread, n); },
          [] { return platform_test::CreationFailurePending(platform_test::KernelCreation::thread); }});
}

INSTANTIATE_TEST_SUITE_P(OneSlotAndFourSlots, FailureWalk, ::testing::Values("q30u", "q60ua1"));

}  // namespace
