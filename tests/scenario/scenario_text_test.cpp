// Reading scenario text: what good lines set up, and the message each kind of bad line gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

using Bytes = std::vector<BYTE>;

// Scenario text is handed to the parser in memory, and the tests check either the Scenario it
// builds or the one message it gives. Good text goes through Parsed, which fails the test when the
// parser refuses it. Bad text goes to ParseScenario directly, because there the refusal is the
// expected result. Later tests add the two other ways in: a scenario file on disk, and the actions
// that environment values add to a scenario already read. The name below is only a label for
// messages, as no such file is opened.
const char kFile[] = "t.txt";

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot stand in a function that returns a value.
// After a refusal the test therefore goes on with whatever scenario the parse holds, and the
// parser's message is in the failure output.
Scenario Parsed(const std::string& text) {
    ScenarioParse parse = ParseScenario(text, kFile);
    EXPECT_TRUE(parse.ok) << parse.message;
    return parse.scenario;
}

// Keeps just the three exchange level bits, so a comparison with one level also proves that the
// other two are clear. It looks at the first interface only.
DWORD LevelOf(const SimReaderConfig& config) {
    return config.interfaces[0].ccid.dwFeatures & (kSimLevelTpdu | kSimLevelShortApdu | kSimLevelExtendedApdu);
}

TEST(ScenarioText, DemoScenarioReadsAsItsTimeline) {
    // The clock, reader and card lines fill their own fields, so these eleven lines give six
    // actions. A trailing comment, a time with its unit and a carriage return before the line end
    // must all be accepted.
    const Scenario scenario = Parsed(
        "# one reader, one card\n"
        "\n"
        "clock 20\n"
        "driver q30u\n"
        "reader r1 q30u level=tpdu   # the reader\n"
        "card c1 protocols=t1\n"
        "insert c1 r1\n"
        "plug r1\n"
        "at wait 2 remove r1\n"
        "at 1500ms insert c1 r1 slot=0\r\n"
        "registry image/q30u.reg\n");
    ASSERT_EQ(scenario.clockCompression, 20u);
    ASSERT_EQ(scenario.readers.size(), 1u);
    EXPECT_EQ(scenario.readers[0].name, "r1");
    EXPECT_EQ(scenario.readers[0].line, 5);
    EXPECT_EQ(scenario.readers[0].config.productId, Q30U_USB_PRODUCT_ID);
    EXPECT_EQ(LevelOf(scenario.readers[0].config), kSimLevelTpdu);
    ASSERT_EQ(scenario.cards.size(), 1u);
    EXPECT_EQ(scenario.cards[0].config.atr, SimT1CardAtr());

    struct Expected {
        ActionKind kind;
        TriggerKind trigger;
        DWORD value;
        int line;
    };
    const Expected expected[] = {
        {ActionKind::installDriver, TriggerKind::boot, 0, 4}, {ActionKind::insert, TriggerKind::boot, 0, 7},
        {ActionKind::plug, TriggerKind::boot, 0, 8},          {ActionKind::remove, TriggerKind::wait, 2, 9},
        {ActionKind::insert, TriggerKind::time, 1500, 10},    {ActionKind::importRegistry, TriggerKind::boot, 0, 11},
    };
    // Stops the test on a wrong count, since the loop and the checks after it index the actions
    // without looking at the size.
    ASSERT_EQ(scenario.actions.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        const ScenarioAction& action = scenario.actions[i];
        EXPECT_EQ(action.kind, expected[i].kind) << i;
        EXPECT_EQ(action.trigger.kind, expected[i].trigger) << i;
        EXPECT_EQ(action.trigger.value, expected[i].value) << i;
        EXPECT_EQ(action.line, expected[i].line) << i;
    }
    EXPECT_EQ(scenario.actions[0].driver, "q30u");
    EXPECT_EQ(scenario.actions[5].file, "image/q30u.reg");
}

TEST(ScenarioText, ReaderOptionsSetTheDescriptorOfEveryInterface) {
    // Reader a has two interfaces, to show that an option reaches both. Readers b and e put
    // options in an order that matters: a level after a whole feature word, and a value after the
    // fault that spoils the descriptor.
    const Scenario scenario = Parsed(
        "reader a q30uk level=extended protocols=t1 max-message=0x1000 max-ifsd=32 clock=3580 data-rate=9600\n"
        "reader b q30u features=0x000200B0 level=tpdu\n"
        "reader c q30u slots=3 product-id=0x1234 vendor-id=7\n"
        "reader d q30u fault=no-strings fault=no-languages fault=no-interrupt-endpoint\n"
        "reader e q30u fault=bad-class-descriptor max-ifsd=16\n");
    const SimReaderConfig& a = scenario.readers[0].config;
    ASSERT_EQ(a.interfaces.size(), 2u);
    for (const SimInterface& interface : a.interfaces) {
        // The mask covers the whole level field, so the chosen level must have replaced the
        // model's own and not been added to it.
        EXPECT_EQ(interface.ccid.dwFeatures & 0x00070000u, kSimLevelExtendedApdu);
        // A bit mask, not a protocol number: bit 0 stands for T=0 and bit 1 for T=1, so t1 alone
        // gives 2.
        EXPECT_EQ(interface.ccid.dwProtocols, 2u);
        EXPECT_EQ(interface.ccid.dwMaxCCIDMessageLength, 0x1000u);
        EXPECT_EQ(interface.ccid.dwMaxIFSD, 32u);
        EXPECT_EQ(interface.ccid.dwDefaultClock, 3580u);
        EXPECT_EQ(interface.ccid.dwDataRate, 9600u);
    }
    // This model has one interface per slot, so the second interface serves slot 1 alone.
    EXPECT_EQ(a.interfaces[1].slots, Bytes{1});

    // Later options win over earlier ones; the level keeps the other feature bits.
    EXPECT_EQ(scenario.readers[1].config.interfaces[0].ccid.dwFeatures, 0x000100B0u);

    const SimReaderConfig& c = scenario.readers[2].config;
    EXPECT_EQ(c.slotCount, 3u);
    EXPECT_EQ(c.interfaces[0].slots, (Bytes{0, 1, 2}));
    // The descriptor holds the highest slot index, not the count, so three slots give 2.
    EXPECT_EQ(c.interfaces[0].ccid.bMaxSlotIndex, 2);
    EXPECT_EQ(c.productId, 0x1234);
    EXPECT_EQ(c.vendorId, 7);

    const SimReaderConfig& d = scenario.readers[3].config;
    EXPECT_TRUE(d.strings.empty());
    EXPECT_TRUE(d.languages.empty());
    // Without the interrupt endpoint the two bulk endpoints remain, which the loop confirms by
    // their type.
    ASSERT_EQ(d.interfaces[0].endpoints.size(), 2u);
    for (const SimEndpoint& endpoint : d.interfaces[0].endpoints) {
        EXPECT_EQ(endpoint.attributes, USB_ENDPOINT_TYPE_BULK);
    }

    // A spoilt class descriptor still carries the values set on the line, wherever the fault stands.
    const SimInterface& e = scenario.readers[4].config.interfaces[0];
    // The raw bytes are optional and take the place of the descriptor built from the ccid fields,
    // so their presence is checked before they are read.
    ASSERT_TRUE(e.rawClassDescriptor.has_value());
    // 54 bytes is the full length of a CCID class descriptor, so this fault leaves the size right.
    ASSERT_EQ(e.rawClassDescriptor->size(), 54u);
    // Byte 1 is the descriptor type, and 0x21 is the CCID value; this is the byte the fault
    // spoils.
    EXPECT_NE((*e.rawClassDescriptor)[1], 0x21);
    // The field is four bytes, lowest first, from offset 28, so 16 shows up in its first byte.
    EXPECT_EQ((*e.rawClassDescriptor)[28], 16);  // dwMaxIFSD
}

TEST(ScenarioText, ModelsGiveTheirSlotsAndIdentifiers) {
    // Slots are numbered across the whole reader, whichever interface serves them. The three
    // inserts would be refused if the model lacked the slot they name.
    const Scenario scenario = Parsed(
        "reader four q60ua1\nreader dual q30uk\nreader sam q30uc\n"
        "card c1\ncard c2\ncard c3\n"
        "insert c1 four slot=3\ninsert c2 dual slot=1\ninsert c3 sam slot=2\n");
    EXPECT_EQ(scenario.readers[0].config.productId, Q60UA1_USB_PRODUCT_ID);
    EXPECT_EQ(scenario.readers[0].config.interfaces.size(), 1u);
    EXPECT_EQ(scenario.readers[0].config.interfaces[0].slots, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(scenario.readers[1].config.interfaces.size(), 2u);
    EXPECT_EQ(scenario.readers[1].config.strings.at(2), u"VX30K Dual Reader");
    // Slot 2 is served by the interface at index 1, so a slot number must not be used as an
    // interface index.
    EXPECT_EQ(scenario.readers[2].config.interfaces[1].slots, Bytes{2});
    EXPECT_EQ(scenario.actions[2].slot, 2);
}

TEST(ScenarioText, CardOptionsSetTheCard) {
    // The cards cover the protocols, the PPS answers, the convention, the T=1 faults, an ATR given
    // outright and the files. Options without a value, such as mute, act as switches.
    const Scenario scenario = Parsed(
        "card t0 protocols=t0 t0-nulls=2 t0-byte-by-byte\n"
        "card both protocols=t0,t1 pps=refuse-rate\n"
        "card inverse convention=inverse ifsc=32 refuse-ifs t1-faults=bad-edc,silent\n"
        "card own atr=3F0011 mute pps=ignore\n"
        "card files file=0101:A0A1A2 file=2F00:\n");
    const SimIsoCardConfig& t0 = scenario.cards[0].config;
    EXPECT_EQ(t0.atr, SimT0CardAtr());
    EXPECT_EQ(t0.t0.nullBytes, 2u);
    EXPECT_TRUE(t0.t0.byteByByte);

    const SimIsoCardConfig& both = scenario.cards[1].config;
    EXPECT_EQ(both.pps, SimPpsMode::refuseRate);
    // The ATR for two protocols is checked by reading it back, not byte by byte. Bits 0 and 1 set
    // give 0x3, and it must not be specific, because a card in specific mode leaves no protocol to
    // negotiate.
    const SimAtrReading reading = SimReadAtr(both.atr);
    EXPECT_EQ(reading.offeredProtocols, 0x3);
    EXPECT_FALSE(reading.specific);

    const ScenarioCard& inverse = scenario.cards[2];
    // Only the first byte, TS, changes from 3B to 3F. The check byte at the end stays valid
    // because it does not cover TS.
    Bytes expectedAtr = SimT1CardAtr();
    expectedAtr[0] = 0x3F;
    EXPECT_EQ(inverse.config.atr, expectedAtr);
    EXPECT_EQ(inverse.config.ifsc, 32);
    EXPECT_TRUE(inverse.config.refuseIfsRequests);
    // The comma list keeps its order.
    EXPECT_EQ(inverse.t1Faults, (std::vector<SimT1Fault>{SimT1Fault::badEdc, SimT1Fault::silent}));

    const SimIsoCardConfig& own = scenario.cards[3].config;
    EXPECT_EQ(own.atr, (Bytes{0x3F, 0x00, 0x11}));
    EXPECT_TRUE(own.mute);
    EXPECT_EQ(own.pps, SimPpsMode::ignore);

    const std::vector<ScenarioFile>& files = scenario.cards[4].files;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].fileId, 0x0101);
    EXPECT_EQ(files[0].contents, (Bytes{0xA0, 0xA1, 0xA2}));
    // Nothing after the colon is a good value: it declares an empty file.
    EXPECT_EQ(files[1].fileId, 0x2F00);
    EXPECT_TRUE(files[1].contents.empty());
}

TEST(ScenarioText, FaultActionsNameTheirPipeAndKind) {
    // The first fault waits for a status-change call while the others belong to the boot, so the
    // same fault syntax is read both after a trigger and alone. The interface option matters here
    // because the model has two interfaces.
    const Scenario scenario = Parsed(
        "reader r1 q30uk\n"
        "at wait 1 fault r1 bulk-in hang interface=1\n"
        "fault r1 bulk-out short=3\n"
        "fault r1 interrupt stall\n"
        "fault r1 answer busy=2\n"
        "fault r1 answer drop\n");
    const std::vector<ScenarioAction>& actions = scenario.actions;
    ASSERT_EQ(actions.size(), 5u);
    EXPECT_EQ(actions[0].kind, ActionKind::transferFault);
    EXPECT_EQ(actions[0].pipe, SimPipe::bulkIn);
    EXPECT_EQ(actions[0].interfaceIndex, 1);
    EXPECT_EQ(actions[0].transferFault.kind, SimTransferFaultKind::neverComplete);
    EXPECT_EQ(actions[1].pipe, SimPipe::bulkOut);
    EXPECT_EQ(actions[1].transferFault.kind, SimTransferFaultKind::shortTransfer);
    EXPECT_EQ(actions[1].transferFault.bytes, 3u);
    EXPECT_EQ(actions[2].transferFault.kind, SimTransferFaultKind::usbError);
    // A stall is not a kind of its own: it is a USB error that carries the stall code.
    EXPECT_EQ(actions[2].transferFault.usbError, USB_STALL_ERROR);
    EXPECT_EQ(actions[3].kind, ActionKind::answerFault);
    // The number after busy is kept as a count of time extensions, and the reader's answer is not
    // dropped.
    EXPECT_EQ(actions[3].answerFault.timeExtensions, 2u);
    EXPECT_TRUE(actions[4].answerFault.dropped);
}

TEST(ScenarioText, MessageTriggersAndTheCaptureAreRead) {
    // A slot option before the word fault belongs to the trigger and narrows which messages count.
    // The capture line is kept apart from the actions, so only two actions come out.
    const Scenario scenario = Parsed(
        "reader r1 q60ua1\n"
        "capture run.pcap\n"
        "at message 7 fault r1 answer wrong-sequence\n"
        "at message 2 slot=3 fault r1 bulk-in stall\n");
    ASSERT_TRUE(scenario.capture.has_value());
    EXPECT_EQ(scenario.capture->path, "run.pcap");
    EXPECT_EQ(scenario.capture->line, 2);
    const std::vector<ScenarioAction>& actions = scenario.actions;
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].trigger.kind, TriggerKind::message);
    EXPECT_EQ(actions[0].trigger.value, 7u);
    // No slot is kept as an empty optional and not as 0, because slot 0 is a real slot.
    EXPECT_FALSE(actions[0].trigger.slot.has_value());
    EXPECT_EQ(actions[0].answerFault.sequenceShift, 1);
    // The label carries the file, line, reader and fault text, so a later report can name the
    // fault without the scenario text.
    EXPECT_EQ(actions[0].faultLabel, "t.txt:3: reader 'r1': fault 'answer wrong-sequence'");
    EXPECT_EQ(actions[1].trigger.value, 2u);
    EXPECT_EQ(actions[1].trigger.slot, std::optional<BYTE>(3));
    EXPECT_EQ(actions[1].pipe, SimPipe::bulkIn);
}

// Pairs a bad line with its message, without the file and line prefix that the test adds.
struct BadLine {
    const char* line;
    const char* message;
};

// Each line follows a preamble of two good lines, so the message names line 3.
const BadLine kBadLines[] = {
    {"frobnicate r1", "unknown keyword 'frobnicate'"},
    {"card c2 foo=1", "unknown card option 'foo'"},
    {"card c2 mute=yes", "'mute' takes no value"},
    {"card c2 pps", "'pps' needs a value"},
    {"card c2 atr=3B0", "bad value '3B0' for 'atr'"},
    {"card c2 atr=3B", "an ATR holds 2 to 33 bytes"},
    {"card c2 atr=3C00", "an ATR begins with 3B (direct convention) or 3F (inverse convention)"},
    {"card c2 protocols=t2", "bad value 't2' for 'protocols' (t0, t1 or t0,t1)"},
    {"card c2 pps=sometimes", "bad value 'sometimes' for 'pps' (answer, refuse, refuse-rate or ignore)"},
    {"card c2 convention=sideways", "bad value 'sideways' for 'convention' (direct or inverse)"},
    {"card c2 ifsc=255", "bad value '255' for 'ifsc' (1 to 254)"},
    {"card c2 file=3F00:00", "file 3F00 is the master file"},
    {"card c2 file=101:00", "bad value '101:00' for 'file' (a file id of four hex digits, ':', the contents in hex)"},
    {"card c2 t1-faults=bad-edc,smoke", "bad value 'smoke' for 't1-faults' (bad-edc, bad-length, wrong-sequence, silent)"},
    {"card c1", "card 'c1' is already declared"},
    {"card", "'card' needs a name"},
    {"reader r2 q30u speed=9", "unknown reader option 'speed'"},
    {"reader r2 q99", "unknown model 'q99'"},
    {"reader r1 q30u", "reader 'r1' is already declared"},
    {"reader 2r q30u", "bad name '2r'"},
    {"reader r2", "'reader' needs a name and a model"},
    {"reader r2 q30u level=fast", "bad value 'fast' for 'level' (tpdu, short or extended)"},
    {"reader r2 q30u level", "'level' needs a value"},
    {"reader r2 q30u slots=5", "bad value '5' for 'slots' (1 to 4)"},
    {"reader r2 q30uk slots=1", "'slots' does not apply to a reader with one interface per slot"},
    {"reader r2 q30u max-message=8", "bad value '8' for 'max-message'"},
    {"reader r2 q30u max-ifsd=0x100000000", "bad value '0x100000000' for 'max-ifsd'"},
    {"reader r2 q30u fault=smoke", "bad value 'smoke' for 'fault'"},
    {"reader r2 q30u fault", "'fault' needs a value"},
    {"insert c2 r1", "unknown card 'c2'"},
    {"insert c1 r2", "unknown reader 'r2'"},
    {"insert c1 r1 slot=1", "reader 'r1' has no slot 1"},
    {"insert c1 r1 slot=x", "bad value 'x' for 'slot'"},
    {"insert c1 r1 place=1", "unexpected 'place=1'"},
    {"insert c1", "'insert' needs a card and a reader"},
    {"remove", "'remove' needs a reader"},
    {"plug", "'plug' needs a reader"},
    {"plug r1 now", "unexpected 'now'"},
    {"unplug r9", "unknown reader 'r9'"},
    {"driver", "'driver' needs a driver library"},
    {"driver ../q30u", "bad driver library '../q30u'"},
    {"registry", "'registry' needs a registry file"},
    {"registry a.reg b.reg", "unexpected 'b.reg'"},
    {"at soon plug r1", "bad time 'soon'"},
    {"at 100", "'at' needs a time and an action"},
    {"at wait 0 plug r1", "bad wait number '0'"},
    {"at wait 2", "'at wait' needs a number and an action"},
    {"at 100 dance r1", "unknown action 'dance'"},
    {"at 100 reader r3 q30u", "unknown action 'reader'"},
    {"clock 0", "bad value '0' for 'clock' (1 to 1000)"},
    {"clock 20 fast", "unexpected 'fast'"},
    {"fault r1 bulk-in", "'fault' needs a reader, a pipe or 'answer', and a fault"},
    {"fault r1 bulk-in smoke", "bad fault 'smoke' (refuse, hang, stall or short=n)"},
    {"fault r1 pipe hang", "bad fault target 'pipe' (bulk-in, bulk-out, interrupt or answer)"},
    {"fault r1 bulk-in hang interface=1", "the reader has no interface '1'"},
    {"fault r1 answer busy=0", "bad fault 'busy=0'"},
    {"fault r1 answer drop now", "unexpected 'now'"},
    {"at message 0 fault r1 answer drop", "bad message number '0'"},
    {"at message 3", "'at message' needs a number and a fault"},
    {"at message 3 remove r1", "'at message' needs a fault"},
    {"at message 3 slot=x fault r1 answer drop", "bad value 'x' for 'slot'"},
    {"at message 3 slot=1 fault r1 answer drop", "reader 'r1' has no slot 1"},
    {"at message 3 fault r2 answer drop", "unknown reader 'r2'"},
    {"usb", "'usb' needs a USB id (vendor:product, such as 08e6:4433)"},
    {"usb 8e6:4433", "bad USB id '8e6:4433' (vendor:product, four hexadecimal digits each, such as 08e6:4433)"},
    {"usb 08e6-4433", "bad USB id '08e6-4433' (vendor:product, four hexadecimal digits each, such as 08e6:4433)"},
    {"usb 08e6:44g3", "bad USB id '08e6:44g3' (vendor:product, four hexadecimal digits each, such as 08e6:4433)"},
    {"usb 0x08e6:0x4433", "bad USB id '0x08e6:0x4433' (vendor:product, four hexadecimal digits each, such as 08e6:4433)"},
    {"usb 08e6:4433 now", "unexpected 'now'"},
    {"capture", "'capture' needs a file"},
    {"capture a.pcap b.pcap", "unexpected 'b.pcap'"},
    {"\x01\xff\x7f", "unknown keyword '\x01\xff\x7f'"},
};

TEST(ScenarioText, EveryBadLineGetsAMessageNamingIt) {
    for (const BadLine& bad : kBadLines) {
        // The preamble matters to the rows: "reader r1 q30u" is refused only because r1 exists,
        // and "insert c1 r2" gets past the card to fail on the reader. The good line after the bad
        // one shows that the first fault's message is kept.
        const ScenarioParse parse = ParseScenario(std::string("reader r1 q30u\ncard c1\n") + bad.line + "\nplug r1\n", kFile);
        EXPECT_FALSE(parse.ok) << bad.line;
        EXPECT_EQ(parse.message, std::string("t.txt:3: ") + bad.message) << bad.line;
    }
}

TEST(ScenarioText, LinesCountWithCommentsBlankLinesAndTheClockSetTwice) {
    const ScenarioParse parse = ParseScenario("# a comment\n\n   \nclock 5\n# more\nclock 6\n", "demo.txt");
    EXPECT_FALSE(parse.ok);
    EXPECT_EQ(parse.message, "demo.txt:6: the clock compression is already set");
}

TEST(ScenarioText, AnEmptyScenarioHoldsNothing) {
    const Scenario scenario = Parsed("# nothing plugged\n");
    // An unset clock stays an empty optional, so a caller can tell it from a clock line that asks
    // for 1.
    EXPECT_FALSE(scenario.clockCompression.has_value());
    EXPECT_TRUE(scenario.readers.empty());
    EXPECT_TRUE(scenario.actions.empty());
}

TEST(ScenarioText, AVeryLongLineIsReadAndRefusedWhole) {
    // 200000 hex digits are 100000 bytes, far above the limit of 32767. The message must give the
    // size as the reason; a line cut short on reading could pass or fail for another reason.
    const ScenarioParse parse = ParseScenario("card c1 file=0101:" + std::string(200000, 'A') + "\n", kFile);
    EXPECT_FALSE(parse.ok);
    EXPECT_EQ(parse.message, "t.txt:1: file 0101 is larger than 32767 bytes");
}

TEST(ScenarioText, FilesThatCannotBeReadAreNamed) {
    const ScenarioParse missing = ReadScenarioFile("/nonexistent/scenario.txt");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "cannot open the scenario file '/nonexistent/scenario.txt'");
    // A folder exists and may even open for reading, so it needs a message other than the one for
    // a missing file.
    const ScenarioParse folder = ReadScenarioFile("/tmp");
    EXPECT_FALSE(folder.ok);
    EXPECT_EQ(folder.message, "cannot read the scenario file '/tmp': it is a folder");

    const std::string path = ::testing::TempDir() + "scenario_text_test.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path) << "reader r1 q30u\nplug r2\n";
    const ScenarioParse bad = ReadScenarioFile(path);
    std::remove(path.c_str());
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, path + ":2: unknown reader 'r2'");
}


TEST(ScenarioText, UsbLinesNameRealDevicesOnce) {
    // Hex digits are read in either case, so FFFF:0a0B gives 0xFFFF and 0x0A0B. A usb line can
    // also follow a trigger.
    const Scenario scenario = Parsed("registry r.reg\nusb 08e6:4433\nat wait 2 usb FFFF:0a0B\n");
    ASSERT_EQ(scenario.actions.size(), 3u);
    EXPECT_EQ(scenario.actions[1].kind, ActionKind::usbDevice);
    EXPECT_EQ(scenario.actions[1].usbId.vendor, 0x08E6);
    EXPECT_EQ(scenario.actions[1].usbId.product, 0x4433);
    EXPECT_EQ(scenario.actions[2].trigger.kind, TriggerKind::wait);
    EXPECT_EQ(scenario.actions[2].usbId.vendor, 0xFFFF);
    EXPECT_EQ(scenario.actions[2].usbId.product, 0x0A0B);

    // The ids differ only in the case of one letter, so repeats are found by value and not by
    // text. The message writes the id in lower case.
    const ScenarioParse twice = ParseScenario("usb 08e6:4433\nusb 08E6:4433\n", kFile);
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.message, "t.txt:2: USB device 08e6:4433 is already named");
}

// CE_REGISTRY goes before everything the scenario plugs, CE_USB_DEVICE after it; a bad or repeated
// id names the variable.
TEST(ScenarioText, TheEnvironmentAddsARegistryFirstAndAUsbDeviceLast) {
    // An empty string means success; anything else is the message. The plug action moves from
    // index 0 to index 1 when the registry import is put before it.
    Scenario scenario = Parsed("reader r1 q30u\nplug r1\n");
    EXPECT_EQ(AddEnvironmentActions(&scenario, "qemu.reg", "08e6:4433"), "");
    ASSERT_EQ(scenario.actions.size(), 3u);
    EXPECT_EQ(scenario.actions[0].kind, ActionKind::importRegistry);
    EXPECT_EQ(scenario.actions[0].file, "qemu.reg");
    EXPECT_EQ(scenario.actions[0].line, 0);
    EXPECT_EQ(scenario.actions[1].kind, ActionKind::plug);
    EXPECT_EQ(scenario.actions[2].kind, ActionKind::usbDevice);
    EXPECT_EQ(scenario.actions[2].usbId.product, 0x4433);

    // Text with no lines at all is a good scenario. Both a null pointer and an empty string count
    // as not set, so nothing is added.
    Scenario untouched = Parsed("");
    EXPECT_EQ(AddEnvironmentActions(&untouched, nullptr, ""), "");
    EXPECT_TRUE(untouched.actions.empty());

    EXPECT_EQ(AddEnvironmentActions(&untouched, nullptr, "reader"),
              "CE_USB_DEVICE: bad USB id 'reader' (vendor:product, four hexadecimal digits each, such as 08e6:4433)");
    // Relies on the first call above, which already put 08e6:4433 into this scenario. The upper
    // case spelling must still be seen as the same device.
    EXPECT_EQ(AddEnvironmentActions(&scenario, nullptr, "08E6:4433"), "CE_USB_DEVICE: USB device 08e6:4433 is already named");
}

}  // namespace
