// The instance table and the guards of the stream entry points: the sixteen instances the table
// holds, handles that are not (or no longer) instances, one open client at a time, callers from
// other processes, requests on a closed instance, and activations without a usable active key.
#include <gmock/gmock.h>

#include <memory>

#include "driver_fixture.h"
#include "winreg.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

const DWORD kTableSize = 16;
// Bulk in, bulk out and interrupt.
const DWORD kPipesPerReader = 3;
const DWORD kOtherProcess = 4242;
// Set before a call that should fail, so that the error read afterwards is known to come from that
// call.
const DWORD kUntouchedError = 0x1234;
// The pause, in milliseconds, whose presence among the requested durations shows that destruction
// waited for a call in progress.
const DWORD kFirstBusyPauseMs = 32;

class InstanceTableTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        Install("q30u");
        entries = EntriesOf("q30u");
    }

    std::unique_ptr<SimCcidReader> PlugQ30u() {
        // On the heap, so that a plugged reader keeps its address when its pointer is returned or
        // stored in a vector.
        auto reader = std::make_unique<SimCcidReader>(ReaderConfigFor(Model("q30u")));
        Plug(*reader);
        return reader;
    }

    DriverEntries entries{};
};

TEST_F(InstanceTableTest, SixteenInstancesFitAndTheSeventeenthIsRefusedAfterItsNameCameAndWent) {
    // The readers share one name; only the seventeenth gets it introduced, so that its withdrawal
    // shows.
    platform_test::RefuseReaderIntroductions(true);
    std::vector<std::unique_ptr<SimCcidReader>> readers;
    for (DWORD i = 0; i < kTableSize; ++i) {
        readers.push_back(PlugQ30u());
    }
    ASSERT_EQ(platform_test::ActiveDevices().size(), kTableSize);
    platform_test::RefuseReaderIntroductions(false);
    // Taken once the sixteen readers are in place, so the entries from here on belong to the
    // seventeenth: its introduction, then its withdrawal.
    const size_t logStart = platform_test::ReaderRegistrationLog().size();

    std::unique_ptr<SimCcidReader> refused = PlugQ30u();

    EXPECT_EQ(platform_test::ActiveDevices().size(), kTableSize);
    const auto log = platform_test::ReaderRegistrationLog();
    ASSERT_EQ(log.size(), logStart + 2);
    EXPECT_TRUE(log[logStart].introduced);
    EXPECT_EQ(log[logStart].readerName, u"VX30U Smart Card Reader    ");
    // Device names count from 1, so the seventeenth activation gets 17 although the table has no
    // place for it.
    EXPECT_EQ(log[logStart].deviceName, u"SCR17:");
    EXPECT_EQ(log[logStart].result, 0);
    EXPECT_FALSE(log[logStart + 1].introduced);
    EXPECT_EQ(log[logStart + 1].readerName, u"VX30U Smart Card Reader    ");
    EXPECT_EQ(log[logStart + 1].result, 0);
    EXPECT_TRUE(CommandsSent(*refused).empty()) << "a refused instance sends nothing to its reader";
    // 16 readers with 3 pipes each leave 48 open, so those opened for the refused reader must have
    // been closed again.
    EXPECT_EQ(usb_bus::OpenPipeCount(), static_cast<long>(kTableSize * kPipesPerReader));
}

// Two readers of one model: the first keeps the model's name, the second, refused that name as a
// duplicate, introduces it with its unit number (SCR2: is unit 1). Each reader withdraws the name
// it introduced, and only that one; a reader plugged while the model's name is free gets it.
TEST_F(InstanceTableTest, LaterReaderOfAModelIsToldApartByItsUnitNumber) {
    const std::u16string kModelName = u"VX30U Smart Card Reader    ";
    std::unique_ptr<SimCcidReader> first = PlugQ30u();
    std::unique_ptr<SimCcidReader> second = PlugQ30u();
    ASSERT_EQ(platform_test::ActiveDevices().size(), 2u);
    auto readers = platform_test::IntroducedReaders();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].readerName, kModelName);
    EXPECT_EQ(readers[0].deviceName, u"SCR1:");
    EXPECT_EQ(readers[1].readerName, kModelName + u" 1");
    EXPECT_EQ(readers[1].deviceName, u"SCR2:");

    first->Unplug();
    readers = platform_test::IntroducedReaders();
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].readerName, kModelName + u" 1") << "the second reader keeps its name";

    std::unique_ptr<SimCcidReader> third = PlugQ30u();
    readers = platform_test::IntroducedReaders();
    ASSERT_EQ(readers.size(), 2u);
    // The list is in order of introduction: the second reader has moved up to index 0 and the
    // third follows it, now under the plain name.
    EXPECT_EQ(readers[1].readerName, kModelName) << "the model's name is free again";

    second->Unplug();
    readers = platform_test::IntroducedReaders();
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].readerName, kModelName);
}

// The context value is kept past the instance's life and passed straight to the entry points. Each
// must find that it is no longer in the table before reading through it, because the block has
// been freed.
TEST_F(InstanceTableTest, HandlesOfADestroyedInstanceAreRefusedWithoutBeingFollowed) {
    std::unique_ptr<SimCcidReader> reader = PlugQ30u();
    const DWORD_PTR handle = platform_test::ActiveDevices().at(0).context;
    // Shows that the handle worked while the instance lived. It is left open, so the unplug also
    // destroys an instance that has a client.
    ASSERT_NE(entries.open(handle, 0, 0), 0u);
    reader->Unplug();  // SCR_Deinit, then the block is freed

    BYTE output[4] = {};
    DWORD returned = 0;
    SetLastError(kUntouchedError);
    EXPECT_EQ(entries.open(handle, 0, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE));
    SetLastError(kUntouchedError);
    EXPECT_FALSE(entries.close(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE));
    SetLastError(kUntouchedError);
    EXPECT_FALSE(entries.ioControl(handle, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, output, sizeof(output), &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE));
}

TEST_F(InstanceTableTest, OneClientAtATime) {
    std::unique_ptr<SimCcidReader> reader = PlugQ30u();
    HANDLE first = OpenReader(u"SCR1:");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    EXPECT_EQ(OpenReader(u"SCR1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // Opening again after the close shows that the client's place is given back, and that the
    // refused open did not take it.
    EXPECT_TRUE(CloseHandle(first));
    HANDLE again = OpenReader(u"SCR1:");
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(InstanceTableTest, CallerFromAnotherProcessIsDeniedAndLeavesNoCallBehind) {
    std::unique_ptr<SimCcidReader> reader = PlugQ30u();
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    {
        // The other identity lasts to the end of this block, so the CardState request below comes
        // from the driver's own process again.
        platform_test::ScopedCallerProcess other(kOtherProcess);
        const IoResult denied = Ioctl(device, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(DWORD));
        EXPECT_FALSE(denied.ok);
        EXPECT_EQ(denied.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(CardState(device), SCARD_ABSENT) << "the same request from the driver's own process";
    EXPECT_TRUE(CloseHandle(device));

    // Emptied just before the unplug, so a 32 ms pause found afterwards was requested during
    // destruction. A denied request that stayed counted would cause one.
    platform_test::ClearRequestedDurations();
    reader->Unplug();
    EXPECT_THAT(platform_test::RequestedDurations(), Not(Contains(kFirstBusyPauseMs)))
        << "destruction found a call still counted as in progress";
}

TEST_F(InstanceTableTest, RequestOnAClosedInstanceIsNotForwarded) {
    std::unique_ptr<SimCcidReader> reader = PlugQ30u();
    // The instance is in the table but has no client. That is why the error expected below is
    // ERROR_INVALID_HANDLE, and not the ERROR_BAD_DEVICE of a destroyed instance.
    const DWORD_PTR handle = platform_test::ActiveDevices().at(0).context;
    // Forgets the commands sent while the reader was attached, so that an empty list below speaks
    // for the refused request alone.
    reader->ClearRecords();

    Bytes coldReset = Dword(SCARD_COLD_RESET);
    BYTE atr[64] = {};
    DWORD returned = 0;
    SetLastError(kUntouchedError);
    EXPECT_FALSE(entries.ioControl(handle, IOCTL_SMARTCARD_POWER, coldReset.data(), static_cast<DWORD>(coldReset.size()),
                                   atr, sizeof(atr), &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "a refused request ends with a status";
    EXPECT_TRUE(CommandsSent(*reader).empty());
}

// An active key that cannot serve: the activation fails, and nothing is left behind.
struct ActiveKeyCase {
    const char* name;
    bool keyExists;
    size_t clientInfoBytes;  // 0: no "ClientInfo" value
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ActiveKeyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ActiveKeyCase& c, std::ostream* out) {
    *out << c.name;
}

// Installs no driver and plugs no reader: the test writes the active key itself and calls the init
// entry directly.
class ActiveKeyTest : public HostTest, public ::testing::WithParamInterface<ActiveKeyCase> {};

TEST_P(ActiveKeyTest, InitWithoutAWholeClientInfoCreatesNothing) {
    const char16_t kKey[] = u"Drivers\\Active\\HostTest";
    const ActiveKeyCase& c = GetParam();
    if (c.keyExists) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_SUCCESS);
        // "SCR9:" in UTF-16, low byte first, with its terminator: 6 units, 12 bytes. With a valid
        // name in place, ClientInfo is what the activation has to fail on.
        const Bytes name = {'S', 0, 'C', 0, 'R', 0, '9', 0, ':', 0, 0, 0};
        RegSetValueEx(key, u"Name", 0, REG_SZ, name.data(), static_cast<DWORD>(name.size()));
        // In the short case this is 7 bytes on a 64-bit build and 3 on a 32-bit one. The driver
        // has to refuse it by its size, since the filler is no usable pointer.
        const Bytes clientInfo(c.clientInfoBytes, 0x5A);
        if (!clientInfo.empty()) {
            const DWORD size = static_cast<DWORD>(clientInfo.size());
            RegSetValueEx(key, u"ClientInfo", 0, REG_BINARY, clientInfo.data(), size);
        }
        // An open key would show up in TearDown's registry count.
        RegCloseKey(key);
    }
    const size_t logStart = platform_test::ReaderRegistrationLog().size();

    EXPECT_EQ(EntriesOf("q30u").init(kKey, nullptr), 0u);

    EXPECT_EQ(platform_test::ReaderRegistrationLog().size(), logStart);
    // Removes the key so that the next case starts without it. Where the case made none there is
    // nothing to delete, and the result is not checked.
    RegDeleteKey(HKEY_LOCAL_MACHINE, kKey);
}

INSTANTIATE_TEST_SUITE_P(Keys, ActiveKeyTest,
                         ::testing::Values(ActiveKeyCase{"NoActiveKey", false, 0},
                                           ActiveKeyCase{"NoClientInfo", true, 0},
                                           ActiveKeyCase{"ClientInfoShortOfAPointer", true, sizeof(void*) - 1}),
                         [](const ::testing::TestParamInfo<ActiveKeyCase>& info) { return info.param.name; });

}  // namespace
