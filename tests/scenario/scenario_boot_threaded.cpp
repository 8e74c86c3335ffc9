// A scenario booting the emulated device: its readers reach PC/SC through the real drivers, its
// triggered actions happen at their wait or time, failed actions are named by their line, and
// stopping it takes everything away again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devload.h"
#include "eventually.h"
#include "platform_records.h"
#include "platform_events.h"
#include "platform_test.h"
#include "scenario_boot_fixture.h"
#include "scenario_run.h"
#include "usb_bus.h"
#include "winsmcrd.h"

namespace {

const std::u16string kQ30uName = u"VX30U Smart Card Reader    ";

DWORD CardState(HANDLE device) {
    DWORD state = 0xFFFFFFFF;
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &state, sizeof state, &returned, nullptr)) {
        return 0xFFFFFFFF;
    }
    return state;
}

TEST_F(ScenarioBoot, ReadersOfEveryKindReachPcscAndGoAtTheStop) {
    ASSERT_TRUE(Boot(
        "driver q30u\ndriver q60ua1\ndriver q30uk\n"
        "reader one q30u\nreader four q60ua1\nreader dual q30uk\n"
        "card c1\ninsert c1 one\n"
        "plug one\nplug four\nplug dual\n"));
    std::vector<std::u16string> names = IntroducedNames();
    std::sort(names.begin(), names.end());
    const std::vector<std::u16string> expected = {
        u"VX30K Dual Reader ICC  ", u"VX30K Dual Reader PICC  ", kQ30uName,
        u"VX60 3S Reader PICC  ",   u"VX60 3S Reader SAM 0",     u"VX60 3S Reader SAM 1",
        u"VX60 3S Reader SAM 2",
    };
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(messages_.empty());
    run_->Stop();
    EXPECT_TRUE(IntroducedNames().empty());
}

TEST_F(ScenarioBoot, WaitActionsAreDoneBeforeTheWaitGoesOn) {
    ASSERT_TRUE(Boot(
        "driver q30u\nreader r1 q30u\ncard c1\ninsert c1 r1\nplug r1\n"
        "at wait 2 remove r1\n"
        "at wait 3 unplug r1\n"));
    HANDLE device = CreateFile(u"SCR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CardState(device), SCARD_PRESENT);

    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    EXPECT_EQ(run_->StatusChangeWaits(), 1u);
    EXPECT_EQ(CardState(device), SCARD_PRESENT);

    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    EXPECT_TRUE(Eventually([&] { return CardState(device) == SCARD_ABSENT; }));

    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    EXPECT_TRUE(IntroducedNames().empty());  // gone before the third call went on
    CloseHandle(device);

    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);  // nothing is left to do
    EXPECT_EQ(run_->StatusChangeWaits(), 4u);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(ScenarioBoot, TimedActionsComeInTheOrderOfTheirTimes) {
    ASSERT_TRUE(Boot(
        "driver q30u\nreader r1 q30u\nreader r2 q30u\nplug r1\n"
        "at 400 unplug r1\n"
        "at 200 plug r2\n"));
    // r2 came first (200 ms), while r1 still held SCR1:, so r2 is SCR2:; r1 left at 400 ms. In the
    // other order r2 would have taken SCR1:.
    EXPECT_TRUE(Eventually([] {
        const std::vector<platform_test::ActiveDevice> devices = platform_test::ActiveDevices();
        return usb_bus::PluggedDeviceCount() == 1 && devices.size() == 1 && devices[0].name == u"SCR2:";
    }));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(ScenarioBoot, StopEndsATimelineThatStillWaits) {
    ASSERT_TRUE(Boot("driver q30u\nreader r1 q30u\nplug r1\nat 3600000 unplug r1\n"));
    const auto start = std::chrono::steady_clock::now();
    run_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(IntroducedNames().empty());
}

struct FailedAction {
    const char* scenario;
    const char* message;
};

// The boot stops at the first action that cannot be carried out.
const FailedAction kBootFailures[] = {
    {"driver q99\n", "t.txt:1: driver 'q99' cannot be installed"},
    {"driver q30u\ndriver q30u\n", "t.txt:2: driver 'q30u' is already installed"},
    {"reader r1 q30u\nplug r1\nplug r1\n", "t.txt:3: reader 'r1' is already plugged"},
    {"reader r1 q30u\nunplug r1\n", "t.txt:2: reader 'r1' is not plugged"},
    {"reader r1 q30u\ncard c1\ncard c2\ninsert c1 r1\ninsert c2 r1\n",
     "t.txt:5: slot 0 of reader 'r1' already holds a card"},
    {"reader r1 q60ua1\ncard c1\ninsert c1 r1 slot=2\ninsert c1 r1 slot=3\n",
     "t.txt:4: card 'c1' is already in slot 2 of reader 'r1'"},
    {"reader r1 q30u\nremove r1\n", "t.txt:2: slot 0 of reader 'r1' holds no card"},
    {"reader r1 q30u\nfault r1 bulk-in hang\n", "t.txt:2: reader 'r1' is not plugged"},
};

TEST_F(ScenarioBoot, TheBootStopsAtTheFirstActionThatFails) {
    for (const FailedAction& failure : kBootFailures) {
        messages_.clear();
        EXPECT_FALSE(Boot(failure.scenario)) << failure.scenario;
        EXPECT_EQ(messages_, std::vector<std::string>{std::string(failure.message)});
        run_.reset();
    }
}

TEST_F(ScenarioBoot, ATriggeredActionThatFailsIsReportedAndTheNextOneStillRuns) {
    ASSERT_TRUE(Boot(
        "driver q30u\nreader r1 q30u\ncard c1\nplug r1\n"
        "at wait 1 remove r1\n"
        "at wait 1 unplug r1\n"));
    RaisePlatformEvent(PLATFORM_EVENT_STATUS_CHANGE_WAIT);
    EXPECT_EQ(messages_, std::vector<std::string>{"t.txt:5: slot 0 of reader 'r1' holds no card"});
    EXPECT_TRUE(IntroducedNames().empty());
}

// A real device that is not connected is no fault of the scenario: the boot says so, naming the
// line, plugs nothing, and goes on with the next line.
TEST_F(ScenarioBoot, AUsbDeviceThatIsNotConnectedIsReportedAndTheBootGoesOn) {
    const bool booted = Boot("driver q30u\nusb ffff:fff0\nreader r1 q30u\nplug r1\n");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(booted);
    EXPECT_EQ(messages_[0],
              "t.txt:2: USB device ffff:fff0: no such device is connected; it is plugged on the bus when it appears");
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 1);  // the simulated reader only
}

// The resource manager's path: ceboot.dll through the platform's loader.
TEST(CebootLibrary, BootScenarioNamesTheFaultAndFails) {
    HMODULE library = LoadLibrary(u"ceboot.dll");
    ASSERT_NE(library, nullptr);
    auto boot = reinterpret_cast<BOOL (*)(const char*)>(GetProcAddress(library, u"BootScenario"));
    ASSERT_NE(boot, nullptr);

    const std::string path = ::testing::TempDir() + "ceboot_bad.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("# a reader\nreader r1 q30u\ncard c1 colour=red\n", file);
    std::fclose(file);
    struct Case {
        const char* path;
        std::string message;
    };
    const Case cases[] = {
        {path.c_str(), path + ":3: unknown card option 'colour'\n"},
        {"/nonexistent.txt", "cannot open the scenario file '/nonexistent.txt'\n"},
        {"", "no scenario file named\n"},
        {nullptr, "no scenario file named\n"},
    };
    for (const Case& bad : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(boot(bad.path));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), bad.message);
    }
    std::remove(path.c_str());
    FreeLibrary(library);
}

}  // namespace
