/*
 * Sets up and takes down the surroundings of each PC/SC test and wraps the calls the tests repeat.
 * SetUp notes the live handles and allocations before it installs the driver, and TearDown
 * compares them after removing it. Readers and contexts made through the fixture are kept in
 * lists, so a test may end early without releasing them.
 */
#include "pcsc_fixture.h"

#include <algorithm>
#include <cstring>

#include "usb_bus.h"

// The second string in Q30uConfig followed by four blanks; the two have to be changed together, or
// Connect no longer finds the reader.
const char kQ30uName[] = "VX30U Smart Card Reader    ";

namespace {

constexpr WCHAR kDriver[] = u"q30u.dll";

SimReaderConfig Q30uConfig() {
    SimReaderConfig config;
    config.vendorId = READER_USB_VENDOR_ID;
    config.productId = Q30U_USB_PRODUCT_ID;
    config.strings = {{1, u"Orvan"}, {2, u"VX30U Smart Card Reader"}, {3, u"0001"}};
    return config;
}

}  // namespace

Bytes EchoCommand(const Bytes& data) {
    // The data length takes one byte, so data may be at most 255 bytes long. For the single byte
    // 5A the command ends in 01 5A 00.
    Bytes command = {kSimEchoClass, kSimEchoInstruction, 0x00, 0x00, static_cast<BYTE>(data.size())};
    for (BYTE byte : data) {
        command.push_back(byte);
    }
    command.push_back(0x00);  // Le: all of it
    return command;
}

Bytes WithStatus(Bytes data, BYTE sw1, BYTE sw2) {
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

Bytes DwordBytes(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

TransmitResult TransmitApdu(SCARDHANDLE card, PCSC_DWORD protocol, const Bytes& command) {
    // The 8 is the size of this header itself: two 32-bit fields.
    const PCSC_IO_REQUEST header = {protocol, 8};
    BYTE response[600] = {};
    PCSC_DWORD length = sizeof response;
    const PCSC_LONG result = SCardTransmit(card, &header, command.data(), command.size(), nullptr, response, &length);
    TransmitResult transmitted = {result, {}};
    if (result == SCARD_S_SUCCESS) {
        transmitted.response.assign(response, response + length);
    }
    return transmitted;
}

ReaderReport WaitForReader(SCARDCONTEXT context, const char* name, PCSC_DWORD current, PCSC_DWORD timeout) {
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof state);
    state.szReader = name;
    state.dwCurrentState = current;
    // Members in braces are initialised from left to right, so the event state is read after the
    // call has filled it in. Reordering the fields of ReaderReport would break this.
    ReaderReport report = {SCardGetStatusChange(context, timeout, &state, 1), state.dwEventState, {}};
    report.atr.assign(state.rgbAtr, state.rgbAtr + std::min<PCSC_DWORD>(state.cbAtr, MAX_ATR_SIZE));
    return report;
}

PCSC_DWORD EventCount(PCSC_DWORD state) {
    return state >> 16;
}

bool CallsWaiting(long count) {
    return Eventually([&] { return platform_test::WaitingPcscCalls() == count; });
}

void PcscTest::SetUp() {
    platform_test::SetClockCompression(kClockCompression);
    usb_bus::SetHostWorkOnCallingThread(true);  // readers plugged and unplugged without hand-overs
    // Taken before the driver is installed, so that whatever the driver keeps after its removal
    // counts as left over.
    allocationsAtStart_ = platform_test::LiveAllocations();
    handlesAtStart_ = platform_test::LiveHandles();
    ASSERT_TRUE(usb_bus::InstallClientDriver(kDriver));
}

void PcscTest::TearDown() {
    for (SCARDCONTEXT context : contexts_) {
        SCardReleaseContext(context);
    }
    for (const std::unique_ptr<SimCcidReader>& reader : readers_) {
        reader->Unplug();
    }
    // Detaching must be finished before the driver is removed and the counts are compared.
    usb_bus::WaitForAttachWork();
    usb_bus::UnInstallClientDriver(kDriver);
    EXPECT_TRUE(platform_test::IntroducedReaders().empty());
    EXPECT_TRUE(platform_test::ActiveDevices().empty());
    EXPECT_EQ(platform_test::LiveHandles(), handlesAtStart_) << "a device, thread or event is still open";
    EXPECT_EQ(platform_test::LiveAllocations(), allocationsAtStart_);
    platform_test::SetClockCompression(1);
    usb_bus::SetHostWorkOnCallingThread(false);
}

SimCcidReader& PcscTest::PlugReader(std::shared_ptr<SimCard> card) {
    // The list holds pointers, so a reference handed out earlier stays valid when another reader
    // is added. Unplugged readers stay in the list until the test ends.
    readers_.push_back(std::make_unique<SimCcidReader>(Q30uConfig()));
    SimCcidReader& reader = *readers_.back();
    // The card goes in before the reader is plugged, so it is already there when the driver
    // attaches.
    if (card != nullptr) {
        reader.InsertCard(0, std::move(card));
    }
    reader.Plug();
    usb_bus::WaitForAttachWork();
    return reader;
}

void PcscTest::Unplug(SimCcidReader& reader) {
    reader.Unplug();
    usb_bus::WaitForAttachWork();
}

SCARDCONTEXT PcscTest::Establish() {
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    contexts_.push_back(context);
    return context;
}

void PcscTest::Release(SCARDCONTEXT context) {
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    // Struck off so that TearDown does not release it a second time.
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
}

SCARDHANDLE PcscTest::Connect(SCARDCONTEXT context, PCSC_DWORD* protocol) {
    SCARDHANDLE card = 0;
    PCSC_DWORD active = 0;
    EXPECT_EQ(SCardConnect(context, kQ30uName, SCARD_SHARE_SHARED, kPcscProtocolsCarried, &card, &active),
              SCARD_S_SUCCESS);
    if (protocol != nullptr) {
        *protocol = active;
    }
    return card;
}
