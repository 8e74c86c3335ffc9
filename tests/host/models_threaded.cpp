// Every reader model end to end: install the driver, plug a reader of the model with a card in
// each slot, and check what the attach made of it (one stream device per slot, the PC/SC names,
// the CCID commands of instance creation with their slot indexes, the card-tracking threads),
// then power each card, select T=1 and exchange an APDU through the stream interface, close, and
// unplug: the fixture checks that everything is released.
#include <algorithm>
#include <iterator>
#include <map>

#include <gmock/gmock.h>

#include "card_session.h"
#include "interrupt_tap.h"
#include "usb_bus.h"

namespace {

using ::testing::ElementsAreArray;

const BYTE kPowerOff = 0x63;
const BYTE kGetSlotStatus = 0x65;
// In a CCID bulk-out header the message type is byte 0, the payload length bytes 1 to 4 and the
// slot number byte 5.
const size_t kSlotOffset = 5;
// Long enough for a card-tracking thread that should not be there to have issued its transfer.
const DWORD kSeveralTrackingPeriodsMs = 500;

struct SentCommand {
    BYTE interfaceNumber;
    BYTE type;
    BYTE slot;
    bool operator==(const SentCommand& other) const {
        return interfaceNumber == other.interfaceNumber && type == other.type && slot == other.slot;
    }
};

// The casts to int keep the BYTE fields from being printed as characters, and std::dec undoes
// std::hex, which would otherwise stay set on the stream.
void PrintTo(const SentCommand& command, std::ostream* out) {
    *out << "interface " << int(command.interfaceNumber) << " type 0x" << std::hex << int(command.type) << " bSlot "
         << std::dec << int(command.slot);
}

// Keeps the order in which the reader recorded the messages and leaves out the other pipes. Relies
// on a bulk-out message having at least the six bytes up to its slot number.
std::vector<SentCommand> CommandsOf(const SimCcidReader& reader) {
    std::vector<SentCommand> commands;
    for (const SimCcidMessage& message : reader.Messages()) {
        if (message.pipe == SimPipe::bulkOut) {
            commands.push_back({message.interfaceNumber, message.bytes[0], message.bytes[kSlotOffset]});
        }
    }
    return commands;
}

std::u16string DeviceNameOf(size_t index) {
    // The number is a single character, so this holds for indexes 0 to 8: index 0 gives "SCR1:".
    return u"SCR" + std::u16string(1, static_cast<char16_t>(u'1' + index)) + u":";
}

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Assembles the unit from the two low bytes, low byte first. An answer of the wrong size yields
// 0xFFFF, which equals no slot position in the table.
DWORD DeviceUnit(HANDLE device) {
    const IoResult unit = Ioctl(device, IOCTL_SMARTCARD_GET_ATTRIBUTE, Dword(SCARD_ATTR_DEVICE_UNIT), sizeof(DWORD));
    EXPECT_TRUE(unit.ok) << unit.error;
    return unit.output.size() == sizeof(DWORD) ? unit.output[0] | unit.output[1] << 8 : 0xFFFF;
}

std::string Attribute(HANDLE device, DWORD tag) {
    const IoResult text = Ioctl(device, IOCTL_SMARTCARD_GET_ATTRIBUTE, Dword(tag), 64);
    EXPECT_TRUE(text.ok) << text.error;
    // The bytes are taken as they come, so a terminator in the answer would make the comparison
    // with a plain literal fail.
    return std::string(text.output.begin(), text.output.end());
}

class ModelTest : public HostTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTest, AttachGivesEachSlotItsInstanceAndEverySlotServesACard) {
    const ModelCase& model = GetParam();
    Install(model.model);
    InterruptTap reader(ReaderConfigFor(model));
    std::vector<std::shared_ptr<SimScriptedCard>> cards;
    for (const ExpectedSlot& slot : model.slots) {
        cards.push_back(NegotiableCard());
        reader.Reader().InsertCard(slot.slotIndex, cards.back());
    }
    // The log may already hold entries from before this reader, so only those added after this
    // point are examined.
    const size_t logStart = platform_test::ReaderRegistrationLog().size();
    reader.Plug();
    usb_bus::WaitForAttachWork();

    std::vector<std::u16string> devices;
    std::vector<SentCommand> creation;
    std::map<BYTE, size_t> threadsPerInterface;
    // Builds the expectation slot by slot, as creation must finish one slot before the next. For
    // q30uc that is power-off and slot status for slot 0 on interface 0, then slot status alone
    // for slot 2 on interface 1.
    for (size_t i = 0; i < model.slots.size(); ++i) {
        const ExpectedSlot& slot = model.slots[i];
        devices.push_back(DeviceNameOf(i));
        if (slot.powerOffAtInit) {
            creation.push_back({slot.interfaceNumber, kPowerOff, slot.slotIndex});
        }
        creation.push_back({slot.interfaceNumber, kGetSlotStatus, slot.slotIndex});
        // Adding 0 still creates the map entry, so an interface without tracked slots is checked
        // for having no pending transfer. q30uc gives 1 and 0, q30uc3 gives 2 on interface 0.
        threadsPerInterface[slot.interfaceNumber] += slot.tracked ? 1 : 0;
    }
    ASSERT_EQ(ActiveDeviceNames(), devices);
    // Compared before a device is opened, so the list holds no commands from client requests.
    // Order and count must both match.
    EXPECT_THAT(CommandsOf(reader.Reader()), ElementsAreArray(creation));

    // The names the slots hold: the introductions the resource manager accepted.
    const auto fullLog = platform_test::ReaderRegistrationLog();
    std::vector<platform_test::ReaderRegistration> log;
    // Refused introductions are left out: q70us has its second name refused as a duplicate before
    // the one ending in " 1" is accepted.
    std::copy_if(fullLog.begin() + static_cast<std::ptrdiff_t>(logStart), fullLog.end(), std::back_inserter(log),
                 [](const platform_test::ReaderRegistration& entry) { return entry.result == 0; });
    ASSERT_EQ(log.size(), model.slots.size());
    for (size_t i = 0; i < model.slots.size(); ++i) {
        const platform_test::ReaderRegistration& entry = log[i];
        EXPECT_TRUE(entry.introduced);
        EXPECT_EQ(Narrow(entry.readerName), Narrow(model.slots[i].readerName));
        EXPECT_EQ(Narrow(entry.deviceName), Narrow(devices[i]));
    }

    for (const auto& [interfaceNumber, threads] : threadsPerInterface) {
        // The threads issue their transfers in their own time, hence the wait. The init-captures
        // are there because C++17 lambdas cannot capture structured bindings by name.
        EXPECT_TRUE(Eventually([&, interfaceNumber = interfaceNumber, threads = threads] {
            return reader.PendingInterrupts(interfaceNumber) == threads;
        })) << "card-tracking threads on interface " << int(interfaceNumber);
    }
    // An expected count of 0 is met at once above, so a surplus thread shows only after it has had
    // time to issue its transfer.
    Sleep(kSeveralTrackingPeriodsMs);
    for (const auto& [interfaceNumber, threads] : threadsPerInterface) {
        EXPECT_EQ(reader.PendingInterrupts(interfaceNumber), threads) << "interface " << int(interfaceNumber);
    }

    for (size_t i = 0; i < model.slots.size(); ++i) {
        SCOPED_TRACE(Narrow(devices[i]));
        HANDLE device = OpenReader(devices[i]);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // The unit is the position of the slot, not its CCID index: the second slot of q30uc has
        // index 2 but unit 1.
        EXPECT_EQ(DeviceUnit(device), i);
        EXPECT_EQ(Attribute(device, SCARD_ATTR_VENDOR_NAME), "Orvan");
        EXPECT_EQ(Attribute(device, SCARD_ATTR_VENDOR_IFD_TYPE), Narrow(model.productName));
        PowerUpAndTransmit(device, *cards[i]);
        EXPECT_TRUE(CloseHandle(device));
    }
}

// GoogleTest accepts only unique names of letters, digits and underscores here, which limits what
// a model may be called.
INSTANTIATE_TEST_SUITE_P(AllModels, ModelTest, ::testing::ValuesIn(AllModels()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.model; });

}  // namespace
