/*
 * Boots a scenario inside the test process and talks to its card through PC/SC. Boot comes first
 * because it creates run_; TransmitOverT1 then goes through Establish, Connect, Transmit and the
 * disconnect. What the run reports gathers in messages_ under messageLock_, and TearDown stops the
 * run and checks that nothing is left plugged in.
 */
#include "wire_fixture.h"

#include <cstdio>

#include <unistd.h>

#include "platform_test.h"
#include "usb_bus.h"

namespace {

constexpr char kReaderName[] = "VX30U Smart Card Reader    ";
constexpr PCSC_DWORD kIoHeaderLength = 8;
constexpr PCSC_DWORD kResponseRoom = 65538;  // an extended response and its status word

}  // namespace

std::string HexText(const Bytes& bytes) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char piece[4];
    for (BYTE b : bytes) {
        std::snprintf(piece, sizeof piece, "%s%02X", text.empty() ? "" : " ", b);
        text += piece;
    }
    return text;
}

// Named for this process: suites of several builds may run on one machine at once.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

bool WireTest::Boot(const std::string& text) {
    ScenarioParse parse = ParseScenario(text, "w.txt");
    EXPECT_TRUE(parse.ok) << parse.message;
    // The callback holds `this` and may run on bus threads, hence the lock. The name w.txt is the
    // one that the expected messages begin with.
    run_ = std::make_unique<ScenarioRun>(std::move(parse.scenario), "w.txt", [this](const std::string& message) {
        std::lock_guard<std::mutex> held(messageLock_);
        messages_.push_back(message);
    });
    return run_->Boot();
}

bool WireTest::Establish() {
    return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) == SCARD_S_SUCCESS;
}

SCARDHANDLE WireTest::Connect(PCSC_DWORD protocols, PCSC_DWORD* active, PCSC_LONG* result) {
    SCARDHANDLE card = 0;
    const PCSC_LONG connected = SCardConnect(context_, kReaderName, SCARD_SHARE_SHARED, protocols, &card, active);
    if (result != nullptr) {
        *result = connected;
    }
    // Callers test for 0; the reason for a failure is passed on only through `result`.
    return connected == SCARD_S_SUCCESS ? card : 0;
}

Transmitted WireTest::Transmit(SCARDHANDLE card, PCSC_DWORD protocol, const Bytes& command) {
    const PCSC_IO_REQUEST header = {protocol, kIoHeaderLength};
    Bytes response(kResponseRoom);
    // Goes in as the room in the buffer and comes back as the length of the response, to which the
    // copy below is cut.
    PCSC_DWORD length = kResponseRoom;
    Transmitted result = {
        SCardTransmit(card, &header, command.data(), command.size(), nullptr, response.data(), &length), {}};
    if (result.result == SCARD_S_SUCCESS) {
        result.response.assign(response.begin(), response.begin() + length);
    }
    return result;
}

Transmitted WireTest::TransmitOverT1(const Bytes& command) {
    EXPECT_TRUE(Establish());
    PCSC_DWORD active = 0;
    PCSC_LONG connected = SCARD_S_SUCCESS;
    const SCARDHANDLE card = Connect(SCARD_PROTOCOL_T1, &active, &connected);
    if (card == 0) {
        // The context stays established here; StopRun releases it.
        return {connected, {}};
    }
    const Transmitted answer = Transmit(card, active, command);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return answer;
}

void WireTest::StopRun() {
    if (context_ != 0) {
        SCardReleaseContext(context_);
        // TearDown calls StopRun again after a test has done so; the zero prevents a second
        // release.
        context_ = 0;
    }
    if (run_) {
        run_->Stop();
    }
}

std::vector<std::string> WireTest::Messages() {
    std::lock_guard<std::mutex> held(messageLock_);
    return messages_;
}

void WireTest::TearDown() {
    StopRun();
    // The run must be gone before the checks below look for leftovers.
    run_.reset();
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
    EXPECT_FALSE(usb_bus::CaptureRunning());
    EXPECT_TRUE(platform_test::IntroducedReaders().empty());
    // The next test in this process starts from a factor of 1.
    platform_test::SetClockCompression(1);
}

// TearDown keeps the collected messages, so a test that boots several times clears them between
// runs.
void WireTest::ClearMessages() {
    std::lock_guard<std::mutex> held(messageLock_);
    messages_.clear();
}
