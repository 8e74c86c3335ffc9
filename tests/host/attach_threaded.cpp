// USB attach of readers that are not what the driver needs, and attaches that go wrong half way.
// A refused reader gets no stream device, and every pipe the attach opened is closed again.
#include <gmock/gmock.h>

#include "card_session.h"
#include "usb_bus.h"

namespace {

// Bit 7 of a USB endpoint address gives the direction, so 0x01 is OUT endpoint 1 and 0x82 to 0x84
// are IN endpoints 2 to 4.
const BYTE kBulkOut = 0x01;
const BYTE kBulkIn = 0x82;
const BYTE kInterruptIn = 0x83;
const BYTE kSecondBulkIn = 0x84;
const BYTE kPowerOff = 0x63;
// A CCID command starts with one byte of message type and four of length, which puts the slot
// number at offset 5.
const size_t kSlotOffset = 5;
// The attach reads the language list, the manufacturer and the product string before it
// allocates an instance block.
const unsigned kStringBuffers = 3;

SimEndpoint Bulk(BYTE address) {
    return {address, USB_ENDPOINT_TYPE_BULK, 64, 0};
}

SimEndpoint Interrupt(BYTE address) {
    return {address, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10};
}

struct ReaderCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each edits
    // the q30u configuration it is handed.
    void (*change)(SimReaderConfig* config);
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReaderCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

// The length byte is rewritten along with the size, so the descriptor stays consistent in itself
// and only its length is unusual. 0x34 gives 52 bytes, two short of the 54 of a CCID class
// descriptor.
std::vector<BYTE> ClassDescriptorOfLength(const SimReaderConfig& config, BYTE length) {
    std::vector<BYTE> bytes = config.interfaces[0].ccid.Bytes();
    bytes.resize(length);
    bytes[0] = length;
    return bytes;
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. A missing product string or language list refuses the reader, while a missing
// manufacturer string does not.
const ReaderCase kReaderCases[] = {
    {"EndpointsInAnyOrder",
     [](SimReaderConfig* c) { c->interfaces[0].endpoints = {Interrupt(kInterruptIn), Bulk(kBulkIn), Bulk(kBulkOut)}; },
     true},
    {"OnlyTwoEndpoints", [](SimReaderConfig* c) { c->interfaces[0].endpoints = {Bulk(kBulkOut), Bulk(kBulkIn)}; },
     false},
    {"InterruptEndpointBeyondTheThird",
     [](SimReaderConfig* c) {
         // All three needed endpoints exist here, but the interrupt one comes fourth, behind a
         // second bulk IN, and that alone gets the reader refused.
         c->interfaces[0].endpoints = {Bulk(kBulkOut), Bulk(kBulkIn), Bulk(kSecondBulkIn), Interrupt(kInterruptIn)};
     },
     false},
    {"ClassDescriptorOf0x34Bytes",
     [](SimReaderConfig* c) { c->interfaces[0].rawClassDescriptor = ClassDescriptorOfLength(*c, 0x34); }, false},
    {"NoClassDescriptor", [](SimReaderConfig* c) { c->interfaces[0].rawClassDescriptor = std::vector<BYTE>(); },
     false},
    {"NoProductString", [](SimReaderConfig* c) { c->iProduct = 0; }, false},
    {"EmptyLanguageList", [](SimReaderConfig* c) { c->languages.clear(); }, false},
    {"UnreadableManufacturerString", [](SimReaderConfig* c) { c->strings.erase(1); }, true},
};

class ReaderCheckTest : public HostTest, public ::testing::WithParamInterface<ReaderCase> {};

// Each case makes one change to a configuration that is otherwise accepted, so a refusal can be
// traced to that change.
TEST_P(ReaderCheckTest, AttachTakesOnlyAUsableCcidReader) {
    Install("q30u");
    SimReaderConfig config = ReaderConfigFor(Model("q30u"));
    GetParam().change(&config);
    SimCcidReader reader(config);

    Plug(reader);

    if (GetParam().accepted) {
        EXPECT_EQ(ActiveDeviceNames(), std::vector<std::u16string>{u"SCR1:"});
        EXPECT_EQ(usb_bus::OpenPipeCount(), 3);
    } else {
        EXPECT_TRUE(ActiveDeviceNames().empty());
        EXPECT_EQ(usb_bus::OpenPipeCount(), 0);
        EXPECT_EQ(usb_bus::OpenTransferCount(), 0);
        // The refusal has to come before the first CCID command goes out, not only before a device
        // appears.
        EXPECT_TRUE(CommandsSent(reader).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderCheckTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

class FailingAttachTest : public HostTest {};

TEST_F(FailingAttachTest, FailedActivationOfTheOnlySlotClosesThePipes) {
    Install("q30u");
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    // Zero lets no activation through, so the only slot of this reader fails.
    platform_test::FailActivationAfter(0);

    Plug(reader);

    EXPECT_TRUE(ActiveDeviceNames().empty());
    EXPECT_EQ(usb_bus::OpenPipeCount(), 0);
}

TEST_F(FailingAttachTest, FailedActivationOfALaterSlotKeepsTheEarlierOnesAndTheirPipes) {
    Install("q60ua1");
    SimCcidReader reader(ReaderConfigFor(Model("q60ua1")));
    platform_test::FailActivationAfter(1);  // the PICC slot is activated, the first SAM slot is not

    Plug(reader);

    EXPECT_EQ(ActiveDeviceNames(), std::vector<std::u16string>{u"SCR1:"});
    // The slots share one set of pipes: the count is the same three as for a one-slot reader, and
    // the surviving slot still needs them.
    EXPECT_EQ(usb_bus::OpenPipeCount(), 3);
    HANDLE device = OpenReader(u"SCR1:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CardState(device), SCARD_ABSENT);
    EXPECT_TRUE(CloseHandle(device));
}

// The first reader stays plugged in with its half-failed attach while the second attaches, so
// state left over from the failed slot would show in the second reader's first command.
TEST_F(FailingAttachTest, SamSlotWhoseActivationFailedLeavesNoSkippedPowerOffBehind) {
    Install("q60ua1");
    SimCcidReader refused(ReaderConfigFor(Model("q60ua1")));
    platform_test::FailActivationAfter(1);
    Plug(refused);
    SimCcidReader next(ReaderConfigFor(Model("q60ua1")));

    Plug(next);

    const std::vector<Bytes> commands = CommandsSent(next);
    // Stops the test here if nothing was sent, since the checks below index the first command.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0][0], kPowerOff) << "the PICC slot of the next reader powers its card off";
    EXPECT_EQ(commands[0][kSlotOffset], 0);
}

TEST_F(FailingAttachTest, SlotWithoutMemoryForItsBlockIsLeftOutAndThePipesClosed) {
    Install("q30u");
    SimCcidReader reader(ReaderConfigFor(Model("q30u")));
    // Three allocations succeed for the strings and the fourth, the instance block, fails. The
    // count must follow the attach: another allocation ahead of the block would move the failure
    // elsewhere.
    platform_test::FailAllocationAfter(kStringBuffers);

    Plug(reader);

    platform_test::ClearAllocationFailures();
    EXPECT_TRUE(ActiveDeviceNames().empty());
    EXPECT_EQ(usb_bus::OpenPipeCount(), 0) << "no instance, so no device notification closes them later";
}

}  // namespace
