// Long runs on the compressed clock: a thousand card removals and insertions under a waiting
// application, 32 KiB extended APDUs through readers whose CCID messages hold 271 bytes or a
// whole extended APDU, a card that asks for waiting-time extensions for a minute, a reader that
// sends CCID time extensions for a minute, and card waits ended again and again from another
// thread by the cancel request and by the close.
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
#include "t1_block.h"
#include "tpdu_slot_protocol.h"
#include "usb_bus.h"
#include "winsmcrd.h"

namespace {

using Bytes = std::vector<BYTE>;

const DWORD kClockCompression = 1000;
const DWORD kPlugClockCompression = 10;
const DWORD kCancelCardWait = 0x310040;
const DWORD kResetCardWait = 0x310044;
const DWORD kMinuteMs = 60000;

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

    void Plug(DWORD level, DWORD maxMessageLength,
              std::shared_ptr<SimCard> card = std::make_shared<SimIsoCard>()) {
        SimReaderConfig config = ReaderModelConfig(*FindReaderModel("q30u"));
        SimCcidClassDescriptor& ccid = config.interfaces[0].ccid;
        ccid.dwFeatures = (ccid.dwFeatures & ~0x00070000u) | level;
        ccid.dwMaxCCIDMessageLength = maxMessageLength;
        reader_ = std::make_unique<SimCcidReader>(config);
        reader_->SetSlotProtocol(0, SlotProtocolFor(ccid));
        if (card) {
            reader_->InsertCard(0, card);
        }
        // The attach waits for its descriptor transfers on the platform clock; on a loaded machine
        // the case's fast clock could let such a wait run out, so the reader is plugged on a slow one.
        const DWORD caseCompression = platform_test::ClockCompression();
        platform_test::SetClockCompression(kPlugClockCompression);
        reader_->Plug();
        usb_bus::WaitForAttachWork();
        platform_test::SetClockCompression(caseCompression);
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

    void PowerUp(DWORD protocol = SCARD_PROTOCOL_T1) {
        ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 64));
        ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_SET_PROTOCOL, Dword(protocol), 4));
    }

    // ECHO of CA FE under the given protocol's header, sent on another thread. T=0 carries no Le:
    // the card answers 61 02 and the data comes with GET RESPONSE.
    std::future<Bytes> StartShortEcho(DWORD protocol) {
        return std::async(std::launch::async, [this, protocol] {
            Bytes input = Dword(protocol);
            const Bytes rest = {8, 0, 0, 0, 0x80, 0xEE, 0x00, 0x00, 0x02, 0xCA, 0xFE};
            input.insert(input.end(), rest.begin(), rest.end());
            if (protocol != SCARD_PROTOCOL_T0) {
                input.push_back(0x00);
            }
            Bytes output;
            if (!Control(device_, IOCTL_SMARTCARD_TRANSMIT, input, 300, &output)) {
                return Bytes{};
            }
            if (output.size() == 10 && output[8] == 0x61) {
                Bytes getResponse(input.begin(), input.begin() + 8);
                getResponse.insert(getResponse.end(), {0x00, 0xC0, 0x00, 0x00, output[9]});
                if (!Control(device_, IOCTL_SMARTCARD_TRANSMIT, getResponse, 300, &output)) {
                    return Bytes{};
                }
            }
            return output;
        });
    }

    static void ExpectShortEchoAnswer(const Bytes& output, DWORD protocol) {
        Bytes expected = Dword(protocol);
        const Bytes rest = {8, 0, 0, 0, 0xCA, 0xFE, 0x90, 0x00};
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(output, expected);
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

// Cases with long exchanges run on a clock compressed 50 times only: the bulk-in wait of 10000 ms
// lasts 200 ms of real time, far above what a loaded machine may keep a thread waiting for the
// processor, and a minute 1.2 s.
class SlowClockTest : public EnduranceTest {
protected:
    void SetUp() override {
        EnduranceTest::SetUp();
        platform_test::SetClockCompression(kSlowClockCompression);
    }
    void TearDown() override {
        EnduranceTest::TearDown();
        platform_test::SetClockCompression(kClockCompression);
    }
    static const DWORD kSlowClockCompression = 50;
};

class ExtendedApduRoundTrip : public SlowClockTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ExtendedApduRoundTrip, ThirtyTwoKibibytesComeBackIntact) {
    ASSERT_NO_FATAL_FAILURE(Plug(kSimLevelExtendedApdu, GetParam()));
    ASSERT_NO_FATAL_FAILURE(PowerUp());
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
    ASSERT_NO_FATAL_FAILURE(Plug(kSimLevelTpdu, 271));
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
    // The card is in (once the tracking thread has seen the last insertion) and works; its
    // exchanges run on the slow clock, as a loaded machine needs.
    platform_test::SetClockCompression(kPlugClockCompression);
    ASSERT_TRUE(Control(device_, kResetCardWait, {}, 0));
    ASSERT_TRUE(Control(device_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0));
    ASSERT_NO_FATAL_FAILURE(PowerUp());
    ExpectShortEchoAnswer(StartShortEcho(SCARD_PROTOCOL_T1).get(), SCARD_PROTOCOL_T1);
    platform_test::SetClockCompression(kClockCompression);
}

// The card answers S(WTX request) after S(WTX request) for more than a minute of block waiting
// times before it sends its answer; the driver answers each, waits the extended time each asks
// for, and ends with the card's answer.
TEST_F(SlowClockTest, CardAsksForWaitingTimeExtensionsForAMinute) {
    auto card = std::make_shared<SimIsoCard>();
    ASSERT_NO_FATAL_FAILURE(Plug(kSimLevelTpdu, 271, card));
    ASSERT_NO_FATAL_FAILURE(PowerUp());
    // The card's block waiting time is about 1.43 s (BWI 4 at 4 MHz): 15 requests for three times
    // that ask for over 64 s in all.
    const int kRequests = 15;
    const BYTE kMultiplier = 3;
    for (int i = 0; i < kRequests; ++i) {
        card->QueueT1Request({kSimT1Wtx, {kMultiplier}});
    }
    card->ClearLine();
    const DWORD start = GetTickCount();
    const Bytes answer = StartShortEcho(SCARD_PROTOCOL_T1).get();
    const DWORD elapsed = GetTickCount() - start;

    ExpectShortEchoAnswer(answer, SCARD_PROTOCOL_T1);
    EXPECT_GE(elapsed, kMinuteMs) << "the driver did not wait the extended block waiting times";
    int wtxResponses = 0;
    for (const SimLineRecord& record : card->Line()) {
        const Bytes wtxResponse = {0x00, 0xE3, 0x01, kMultiplier, static_cast<BYTE>(0xE3 ^ 0x01 ^ kMultiplier)};
        if (record.event == SimLineEvent::toCard && record.bytes == wtxResponse) ++wtxResponses;
    }
    EXPECT_EQ(wtxResponses, kRequests);
}

// The reader keeps working on a command for a minute and sends a CCID time extension (bmCommandStatus
// 2) every quarter of a second meanwhile; the driver reads past every one of them and returns the
// answer that follows. At TPDU level with a T=0 card sending NULL procedure bytes and with a T=1
// card, and at both APDU levels.
struct SlowReaderCase {
    DWORD level;
    DWORD protocol;
    const char* name;
};

class SlowReader : public SlowClockTest, public ::testing::WithParamInterface<SlowReaderCase> {};

TEST_P(SlowReader, TimeExtensionsForAMinuteEndInTheAnswer) {
    const SlowReaderCase& slow = GetParam();
    SimIsoCardConfig config;
    if (slow.protocol == SCARD_PROTOCOL_T0) {
        config.atr = SimT0CardAtr();
        config.t0.nullBytes = 3;
    }
    ASSERT_NO_FATAL_FAILURE(Plug(slow.level, 271, std::make_shared<SimIsoCard>(config)));
    ASSERT_NO_FATAL_FAILURE(PowerUp(slow.protocol));
    SimAnswerFault held;
    held.held = true;
    reader_->FaultNextAnswer(held);
    std::future<Bytes> answer = StartShortEcho(slow.protocol);

    const DWORD kExtensionPeriodMs = 250;
    while (!reader_->SendTimeExtension()) {
        ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "the command ended before the reader answered it";
        Sleep(1);
    }
    const DWORD start = GetTickCount();
    int extensions = 1;
    while (GetTickCount() - start < kMinuteMs) {
        Sleep(kExtensionPeriodMs);
        ASSERT_TRUE(reader_->SendTimeExtension());
        ++extensions;
    }
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the driver gave up during " << extensions << " time extensions";
    ASSERT_TRUE(reader_->ReleaseHeldAnswer());
    ExpectShortEchoAnswer(answer.get(), slow.protocol);
}

INSTANTIATE_TEST_SUITE_P(Levels, SlowReader,
                         ::testing::Values(SlowReaderCase{kSimLevelTpdu, SCARD_PROTOCOL_T0, "TpduT0"},
                                           SlowReaderCase{kSimLevelTpdu, SCARD_PROTOCOL_T1, "TpduT1"},
                                           SlowReaderCase{kSimLevelShortApdu, SCARD_PROTOCOL_T1, "ShortApdu"},
                                           SlowReaderCase{kSimLevelExtendedApdu, SCARD_PROTOCOL_T1, "ExtendedApdu"}),
                         [](const ::testing::TestParamInfo<SlowReaderCase>& info) { return std::string(info.param.name); });

// Card waits that nothing but another thread ends: a waiting IS_PRESENT in an empty slot and a
// waiting IS_ABSENT with a card in it, ended a hundred times each by IOCTL_CANCEL_CARD_WAIT sent
// on the same handle from another thread, or by closing the handle. Every wait ends with
// ERROR_OPERATION_ABORTED; afterwards the next card change still completes a wait.
enum class WaitEnd { cancel, close };

struct CardWaitCase {
    DWORD code;
    WaitEnd end;
    const char* name;
};

class CardWaitEndedElsewhere : public EnduranceTest, public ::testing::WithParamInterface<CardWaitCase> {};

TEST_P(CardWaitEndedElsewhere, EveryWaitEndsAbortedAndTrackingGoesOn) {
    const CardWaitCase& wait = GetParam();
    const bool cardInside = wait.code == IOCTL_SMARTCARD_IS_ABSENT;
    ASSERT_NO_FATAL_FAILURE(Plug(kSimLevelTpdu, 271, cardInside ? std::make_shared<SimIsoCard>() : nullptr));
    // A waiting card wait holds a power-notification queue and its registration.
    const long kCardWaitHandles = 2;
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(Control(device_, kResetCardWait, {}, 0));
        const long before = platform_test::LiveHandles();
        const HANDLE waiting = device_;
        auto result = std::async(std::launch::async, [waiting, &wait] {
            const bool ok = Control(waiting, wait.code, {}, 0);
            return ok ? DWORD{ERROR_SUCCESS} : GetLastError();
        });
        for (int i = 0; i < 10000 && platform_test::LiveHandles() < before + kCardWaitHandles; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_GE(platform_test::LiveHandles(), before + kCardWaitHandles) << "round " << round << ": the wait never began";
        if (wait.end == WaitEnd::cancel) {
            ASSERT_TRUE(Control(device_, kCancelCardWait, {}, 0));
        } else {
            ASSERT_TRUE(CloseHandle(device_));
            device_ = INVALID_HANDLE_VALUE;
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        EXPECT_EQ(result.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "round " << round;
        if (device_ == INVALID_HANDLE_VALUE) {
            device_ = Open();
            ASSERT_NE(device_, INVALID_HANDLE_VALUE);
        }
    }
    ASSERT_TRUE(Control(device_, kResetCardWait, {}, 0));
    auto changed = std::async(std::launch::async, [this, &wait] { return Control(device_, wait.code, {}, 0); });
    if (cardInside) {
        reader_->RemoveCard(0);
    } else {
        reader_->InsertCard(0, std::make_shared<SimIsoCard>());
    }
    ASSERT_EQ(changed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the card change was not seen";
    EXPECT_TRUE(changed.get());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CardWaitEndedElsewhere,
    ::testing::Values(CardWaitCase{IOCTL_SMARTCARD_IS_PRESENT, WaitEnd::cancel, "IsPresentCancelled"},
                      CardWaitCase{IOCTL_SMARTCARD_IS_PRESENT, WaitEnd::close, "IsPresentClosed"},
                      CardWaitCase{IOCTL_SMARTCARD_IS_ABSENT, WaitEnd::cancel, "IsAbsentCancelled"},
                      CardWaitCase{IOCTL_SMARTCARD_IS_ABSENT, WaitEnd::close, "IsAbsentClosed"}),
    [](const ::testing::TestParamInfo<CardWaitCase>& info) { return std::string(info.param.name); });

}  // namespace
