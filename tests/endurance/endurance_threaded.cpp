// Long runs on the compressed clock: a thousand card removals and insertions under a waiting
// application, and 32 KiB extended APDUs through readers whose CCID messages hold 271 bytes or a
// whole extended APDU.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ccid_reader.h"
#include "devload.h"
#include "iso_card.h"
#include "platform_resources.h"
#include "platform_test.h"
#include "reader_models.h"
#include "tpdu_slot_protocol.h"
#include "usb_bus.h"
#include "winsmcrd.h"

namespace {

using Bytes = std::vector<BYTE>;

const DWORD kClockCompression = 1000;
const DWORD kResetCardWait = 0x310044;

Bytes Dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

bool Control(HANDLE device, DWORD code, Bytes input, DWORD outputLength, Bytes* output = nullptr) {
    Bytes out(outputLength);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                                    out.empty() ? nullptr : out.data(), outputLength, &returned, nullptr);
    if (ok && output != nullptr) {
        out.resize(returned);
        *output = out;
    }
    return ok != FALSE;
}

// A q30u reader at the given exchange level and message length with a T=1 card in its slot,
// plugged, its stream device open; everything released and checked at the end.
class EnduranceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        platform_test::SetClockCompression(kClockCompression);
        ASSERT_TRUE(usb_bus::InstallClientDriver(u"q30u.dll"));
    }
    static void TearDownTestSuite() { usb_bus::UnInstallClientDriver(u"q30u.dll"); }

    void SetUp() override { before_ = PlatformResources::Now(); }

    void Plug(DWORD level, DWORD maxMessageLength) {
        SimReaderConfig config = ReaderModelConfig(*FindReaderModel("q30u"));
        SimCcidClassDescriptor& ccid = config.interfaces[0].ccid;
        ccid.dwFeatures = (ccid.dwFeatures & ~0x00070000u) | level;
        ccid.dwMaxCCIDMessageLength = maxMessageLength;
        reader_ = std::make_unique<SimCcidReader>(config);
        reader_->SetSlotProtocol(0, SlotProtocolFor(ccid));
        reader_->InsertCard(0, std::make_shared<SimIsoCard>());
        reader_->Plug();
        usb_bus::WaitForAttachWork();
        ASSERT_EQ(platform_test::ActiveDevices().size(), 1u);
        deviceName_ = platform_test::ActiveDevices()[0].name;
        device_ = Open();
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    }

    HANDLE Open() {
        return CreateFile(deviceName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(device_));
        }
        if (reader_) {
            reader_->Unplug();
            usb_bus::WaitForAttachWork();
            reader_.reset();
        }
        CheckResourcesReturned(before_, "after the endurance case");
    }

    void PowerUpT1() {
        ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 64));
        ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_SET_PROTOCOL, Dword(SCARD_PROTOCOL_T1), 4));
    }

    // ECHO of `data` as an extended APDU (Le 0000); the answer must be the data and 90 00.
    void ExpectExtendedEcho(const Bytes& data) {
        Bytes input = Dword(SCARD_PROTOCOL_T1);
        const Bytes length = Dword(8);
        input.insert(input.end(), length.begin(), length.end());
        const Bytes header = {0x80, 0xEE, 0x00, 0x00, 0x00, static_cast<BYTE>(data.size() >> 8),
                              static_cast<BYTE>(data.size())};
        input.insert(input.end(), header.begin(), header.end());
        input.insert(input.end(), data.begin(), data.end());
        input.insert(input.end(), {0x00, 0x00});
        Bytes output;
        ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_TRANSMIT, input, 70000, &output));
        Bytes expected(input.begin(), input.begin() + 8);
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), {0x90, 0x00});
        EXPECT_EQ(output.size(), expected.size());
        EXPECT_TRUE(output == expected) << "the 32 KiB answer came back altered";
    }

    std::unique_ptr<SimCcidReader> reader_;
    std::u16string deviceName_;
    HANDLE device_ = INVALID_HANDLE_VALUE;

private:
    PlatformResources before_{};
};

class ExtendedApduRoundTrip : public EnduranceTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ExtendedApduRoundTrip, ThirtyTwoKibibytesComeBackIntact) {
    Plug(kSimLevelExtendedApdu, GetParam());
    PowerUpT1();
    Bytes data(32768);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    }
    for (int round = 0; round < 3; ++round) {
        ExpectExtendedEcho(data);
        data[round] ^= 0xFF;
    }
}

INSTANTIATE_TEST_SUITE_P(MessageLengths, ExtendedApduRoundTrip, ::testing::Values(271u, 65546u));

// A thousand removals and insertions 100 ms apart (platform clock) while an application waits
// for each change in turn; afterwards no wait is stuck and the card works.
TEST_F(EnduranceTest, ThousandCardMovesUnderAWaitingApplication) {
    Plug(kSimLevelTpdu, 271);
    HANDLE waiterDevice = device_;
    device_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop{false};
    std::atomic<int> waitsEnded{0};
    auto waiter = std::async(std::launch::async, [&] {
        while (!stop) {
            Control(waiterDevice, kResetCardWait, {}, 0);
            if (Control(waiterDevice, IOCTL_SMARTCARD_IS_ABSENT, {}, 0)) ++waitsEnded;
            if (Control(waiterDevice, IOCTL_SMARTCARD_IS_PRESENT, {}, 0)) ++waitsEnded;
        }
    });
    for (int move = 0; move < 1000; ++move) {
        reader_->RemoveCard(0);
        Sleep(100);
        reader_->InsertCard(0, std::make_shared<SimIsoCard>());
        Sleep(100);
    }
    stop = true;
    // Whichever wait the application is in ends with one more move.
    for (int i = 0; i < 20 && waiter.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
        reader_->RemoveCard(0);
        Sleep(100);
        reader_->InsertCard(0, std::make_shared<SimIsoCard>());
        Sleep(100);
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a card wait is stuck";
    EXPECT_GT(waitsEnded.load(), 100) << "the waits did not follow the card";
    EXPECT_TRUE(CloseHandle(waiterDevice));
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    PowerUpT1();
    Bytes input = Dword(SCARD_PROTOCOL_T1);
    const Bytes rest = {8, 0, 0, 0, 0x80, 0xEE, 0x00, 0x00, 0x02, 0xCA, 0xFE, 0x00};
    input.insert(input.end(), rest.begin(), rest.end());
    Bytes output;
    ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_TRANSMIT, input, 300, &output));
    EXPECT_EQ(Bytes(output.begin() + 8, output.end()), (Bytes{0xCA, 0xFE, 0x90, 0x00}));
}

}  // namespace
