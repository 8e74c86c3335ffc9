// The USB capture of a scenario run, decoded by tshark's USB CCID dissector (a decoder we did not
// write): every CCID message the simulated reader received and sent is in the capture with the
// same fields, nothing is marked malformed, and an unplug shows the transfers it cut. A capture
// file that cannot be written stops nothing.
#include <fstream>

#include "devload.h"
#include "platform_events.h"
#include "tshark_decode.h"
#include "wire_fixture.h"

namespace {

constexpr DWORD kVendorEscape = 0x3136B0;  // SCARD_CTL_CODE(3500): PC_to_RDR_Escape
constexpr int kStatusShutdown = -108;      // ESHUTDOWN: the device went away
constexpr PCSC_DWORD kWaitLimit = 10000;
constexpr PCSC_DWORD kStateUnaware = 0x0000;
constexpr PCSC_DWORD kStateEmpty = 0x0010;
constexpr PCSC_DWORD kStatePresent = 0x0020;

// ECHO (80 EE) of `count` bytes 00, 01, ... with Le; extended when `extended`.
Bytes Echo(size_t count, bool extended) {
    Bytes command = {0x80, 0xEE, 0x00, 0x00};
    if (extended) {
        command.insert(command.end(), {0x00, static_cast<BYTE>(count >> 8), static_cast<BYTE>(count)});
    } else {
        command.push_back(static_cast<BYTE>(count));
    }
    for (size_t i = 0; i < count; ++i) {
        command.push_back(static_cast<BYTE>(i));
    }
    command.insert(command.end(), extended ? std::initializer_list<BYTE>{0x00, 0x00} : std::initializer_list<BYTE>{0x00});
    return command;
}

Bytes EchoAnswer(size_t count) {
    Bytes answer;
    for (size_t i = 0; i < count; ++i) {
        answer.push_back(static_cast<BYTE>(i));
    }
    answer.insert(answer.end(), {0x90, 0x00});
    return answer;
}

bool Has(const std::vector<DecodedEvent>& events, bool (*match)(const DecodedEvent&)) {
    for (const DecodedEvent& event : events) {
        if (match(event)) {
            return true;
        }
    }
    return false;
}

class CaptureTest : public WireTest {
protected:
    // The reader's record against the decoded capture, and no malformed frame.
    void ExpectCaptureMatchesReader(const std::string& path, std::vector<DecodedEvent>* decoded) {
        std::string error;
        *decoded = DecodeCapture(path, &error);
        ASSERT_TRUE(error.empty()) << error;
        const std::vector<std::string> differences = CompareWithReader(*decoded, run_->Reader("r1")->Messages());
        for (const std::string& difference : differences) {
            ADD_FAILURE() << difference;
        }
        EXPECT_EQ(MalformedFrames(path), std::vector<std::string>());
    }

    // The next state the reader reports after the one it reported last: empty or present.
    PCSC_DWORD WaitForChange() {
        SCARD_READERSTATE state = {};
        state.szReader = "VX30U Smart Card Reader    ";
        state.dwCurrentState = lastState_;
        EXPECT_EQ(SCardGetStatusChange(context_, kWaitLimit, &state, 1), SCARD_S_SUCCESS);
        lastState_ = state.dwEventState;
        return state.dwEventState & (kStateEmpty | kStatePresent);
    }

    PCSC_DWORD lastState_ = kStateUnaware;
};

// A T=1 card at TPDU level: escape, PPS and SetParameters, the IFS request, a command chained in
// blocks of the card's IFSC of 32, a removal and an insertion, and the unplug at the end.
TEST_F(CaptureTest, TpduRunDecodesAsTheReaderSawIt) {
    const std::string path = TempPath("wire-tpdu.pcap");
    ASSERT_TRUE(Boot("clock 50\ncapture " + path +
                     "\ndriver q30u\nreader r1 q30u level=tpdu\ncard c1 protocols=t0,t1\n"
                     "insert c1 r1\nplug r1\nat wait 2 remove r1\nat wait 3 insert c1 r1\n"));
    run_->Reader("r1")->SetEscapeHandler([](const Bytes& command) { return Bytes(command.rbegin(), command.rend()); });
    HANDLE device = CreateFile(u"SCR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE escape[3] = {0x01, 0x02, 0x03};
    BYTE escaped[16] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, kVendorEscape, escape, sizeof escape, escaped, sizeof escaped, &returned, nullptr));
    EXPECT_EQ(Bytes(escaped, escaped + returned), (Bytes{0x03, 0x02, 0x01}));
    CloseHandle(device);

    const Transmitted echoed = TransmitOverT1(Echo(40, false));
    EXPECT_EQ(echoed.result, SCARD_S_SUCCESS);
    EXPECT_EQ(echoed.response, EchoAnswer(40));
    EXPECT_EQ(WaitForChange(), kStatePresent);
    EXPECT_EQ(WaitForChange(), kStateEmpty);    // the 2nd wait removes the card
    EXPECT_EQ(WaitForChange(), kStatePresent);  // the 3rd puts it back
    StopRun();  // unplugs the reader and closes the capture

    std::vector<DecodedEvent> decoded;
    ExpectCaptureMatchesReader(path, &decoded);
    // What this run was meant to show is really there.
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.messageType == 0x6B && e.data == "010203"; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.messageType == 0x83 && e.data == "030201"; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.messageType == 0x6F && e.data == "ff1111ff"; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.messageType == 0x61 && e.data.size() == 14; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.messageType == 0x6F && e.data == "00c101fe3e"; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.messageType == 0x6F && e.data.rfind("0020", 0) == 0; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.raw == "5002"; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) { return e.raw == "5003"; }));
    EXPECT_TRUE(Has(decoded, [](const DecodedEvent& e) {
        return e.urbType == 'C' && e.transferType == 1 && e.status == kStatusShutdown;
    })) << "the unplug cut the interrupt transfer";
    EXPECT_TRUE(Messages().empty());
}

// An extended APDU at the extended level, in pieces of dwMaxCCIDMessageLength - 10 = 54 bytes both
// ways (wLevelParameter 1, 3, 2 and 0x10; bChainParameter 1, 3, 2).
TEST_F(CaptureTest, ExtendedApduChainsDecodeAsTheReaderSawThem) {
    const std::string path = TempPath("wire-extended.pcap");
    ASSERT_TRUE(Boot("clock 50\ncapture " + path +
                     "\ndriver q30u\nreader r1 q30u level=extended max-message=64\ncard c1 protocols=t1\n"
                     "insert c1 r1\nplug r1\n"));
    const Transmitted echoed = TransmitOverT1(Echo(200, true));
    EXPECT_EQ(echoed.result, SCARD_S_SUCCESS);
    EXPECT_EQ(echoed.response, EchoAnswer(200));
    StopRun();

    std::vector<DecodedEvent> decoded;
    ExpectCaptureMatchesReader(path, &decoded);
    for (unsigned level : {1u, 3u, 2u, 0x10u}) {
        bool found = false;
        for (const DecodedEvent& e : decoded) {
            found = found || (e.messageType == 0x6F && std::strtoul(e.level.c_str(), nullptr, 0) == level);
        }
        EXPECT_TRUE(found) << "wLevelParameter " << level;
    }
    for (unsigned chain : {1u, 3u, 2u}) {
        bool found = false;
        for (const DecodedEvent& e : decoded) {
            found = found || (e.messageType == 0x80 && !e.chain.empty() && std::strtoul(e.chain.c_str(), nullptr, 0) == chain);
        }
        EXPECT_TRUE(found) << "bChainParameter " << chain;
    }
}

struct UnwritableCapture {
    const char* path;
    const char* reason;
};

// A capture that cannot be written is reported once and the reader works on.
TEST_F(CaptureTest, AnUnwritableCaptureStopsNothing) {
    const UnwritableCapture cases[] = {
        {"/no-such-folder/x.pcap", "cannot create the USB capture '/no-such-folder/x.pcap': No such file or directory"},
        {"/dev/full", "cannot write the USB capture '/dev/full': No space left on device"},
    };
    for (const UnwritableCapture& unwritable : cases) {
        SCOPED_TRACE(unwritable.path);
        ASSERT_TRUE(Boot(std::string("clock 50\ncapture ") + unwritable.path +
                         "\ndriver q30u\nreader r1 q30u\ncard c1\ninsert c1 r1\nplug r1\n"));
        EXPECT_EQ(TransmitOverT1(Echo(4, false)).response, EchoAnswer(4));
        StopRun();
        EXPECT_EQ(Messages(), std::vector<std::string>{"w.txt:2: the USB capture stopped (" +
                                                       std::string(unwritable.reason) +
                                                       "); the run goes on without it"});
        TearDown();
        ClearMessages();
    }
}

}  // namespace
