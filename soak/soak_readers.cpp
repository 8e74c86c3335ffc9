#include "soak_readers.h"

#include "platform_test.h"
#include "reader_models.h"
#include "tpdu_slot_protocol.h"
#include "usb_bus.h"

namespace {

const char* const kDrivers[] = {"q30u", "q30uk", "q60ua1"};

std::u16string LibraryName(const std::string& model) {
    return std::u16string(model.begin(), model.end()) + u".dll";
}

std::unique_ptr<SoakReader> Reader(const std::string& model, DWORD level, bool t0Cards) {
    auto reader = std::make_unique<SoakReader>();
    reader->model = model;
    reader->level = level;
    reader->t0Cards = t0Cards;
    SimReaderConfig config = ReaderModelConfig(*FindReaderModel(model));
    for (SimInterface& usbInterface : config.interfaces) {
        usbInterface.ccid.dwFeatures = (usbInterface.ccid.dwFeatures & ~0x00070000u) | level;
        usbInterface.ccid.dwMaxCCIDMessageLength = level == kSimLevelExtendedApdu ? 65546 : 271;
    }
    reader->sim = std::make_unique<SimCcidReader>(config);
    // A soak's record would grow without end; the latest messages explain a wrong answer.
    reader->sim->SetRecordLimit(kReportedMessages);
    for (const SimInterface& usbInterface : config.interfaces) {
        for (BYTE slot : usbInterface.slots) {
            reader->sim->SetSlotProtocol(slot, SlotProtocolFor(usbInterface.ccid));
        }
    }
    for (unsigned slot = 0; slot < config.slotCount; ++slot) {
        reader->sim->InsertCard(static_cast<BYTE>(slot), SoakCard(t0Cards, false));
    }
    return reader;
}

}  // namespace

std::shared_ptr<SimIsoCard> SoakCard(bool t0, bool mute) {
    SimIsoCardConfig config;
    config.atr = t0 ? SimT0CardAtr() : SimT1CardAtr();
    config.mute = mute;
    return std::make_shared<SimIsoCard>(config);
}

std::vector<std::unique_ptr<SoakReader>> MakeSoakReaders() {
    std::vector<std::unique_ptr<SoakReader>> readers;
    readers.push_back(Reader("q30u", kSimLevelTpdu, false));
    readers.push_back(Reader("q30u", kSimLevelShortApdu, false));
    readers.push_back(Reader("q60ua1", kSimLevelExtendedApdu, false));
    readers.push_back(Reader("q30uk", kSimLevelTpdu, true));
    return readers;
}

void InstallSoakDrivers() {
    for (const char* model : kDrivers) {
        usb_bus::InstallClientDriver(LibraryName(model).c_str());
    }
}

void UninstallSoakDrivers() {
    for (const char* model : kDrivers) {
        usb_bus::UnInstallClientDriver(LibraryName(model).c_str());
    }
}

void PlugSoakReader(SoakReader& reader) {
    std::vector<std::u16string> before;
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        before.push_back(device.name);
    }
    reader.sim->Plug();
    usb_bus::WaitForAttachWork();
    reader.devices.clear();
    for (const platform_test::ActiveDevice& device : platform_test::ActiveDevices()) {
        bool old = false;
        for (const std::u16string& name : before) {
            old = old || name == device.name;
        }
        if (!old) {
            reader.devices.push_back(device.name);
        }
    }
    reader.plugged = true;
}

void UnplugSoakReader(SoakReader& reader) {
    reader.sim->Unplug();
    usb_bus::WaitForAttachWork();
    reader.devices.clear();
    reader.plugged = false;
}

void InjectFault(SoakReader& reader, std::mt19937_64& random, SoakTable& table, bool lateAnswers) {
    const unsigned slots = reader.sim->Config().slotCount;
    const BYTE slot = static_cast<BYTE>(random() % slots);
    const BYTE iface = static_cast<BYTE>(random() % reader.sim->Config().interfaces.size());
    SimAnswerFault answer;
    SimTransferFault transfer;
    const unsigned kind = random() % 13;
    // Stalled, failed, short, empty and oversized bulk-in transfers leave answer bytes behind
    // after the driver has given the command up.
    if (!lateAnswers && kind >= 1 && kind <= 5) {
        return;
    }
    switch (kind) {
    case 0:
        answer.dropped = true;
        reader.sim->FaultNextAnswer(answer);
        table.Fault("dropped answer");
        return;
    case 1:
        transfer.kind = SimTransferFaultKind::neverComplete;
        reader.sim->FaultNextTransfer(SimPipe::bulkIn, transfer, iface);
        table.Fault("stalled transfer");
        return;
    case 2:
        transfer.kind = SimTransferFaultKind::shortTransfer;
        transfer.bytes = static_cast<DWORD>(random() % 10);
        reader.sim->FaultNextTransfer(random() % 2 ? SimPipe::bulkIn : SimPipe::bulkOut, transfer, iface);
        table.Fault("short transfer");
        return;
    case 3:
        transfer.kind = SimTransferFaultKind::usbError;
        reader.sim->FaultNextTransfer(random() % 2 ? SimPipe::bulkIn : SimPipe::bulkOut, transfer, iface);
        table.Fault("failed transfer");
        return;
    case 4:
        reader.sim->QueueRawAnswer({}, iface);
        table.Fault("empty transfer");
        return;
    case 5:
        answer.trailingBytes.assign(1 + random() % 70, 0x5A);
        reader.sim->FaultNextAnswer(answer);
        table.Fault("oversized transfer");
        return;
    case 6:
        // The bSeq of an earlier command. An answer numbered like a later command cannot be told
        // from that command's answer by any host once it waits in the pipe until that command is
        // sent (its own command given up meanwhile): bSeq is the only tie between the two.
        answer.sequenceShift = -1 - static_cast<int>(random() % 100);
        reader.sim->FaultNextAnswer(answer);
        table.Fault("wrong sequence");
        return;
    case 12:
        // A bSlot the reader does not have: a late answer labelled with another slot that has a
        // command of the same bSeq under way would be indistinguishable from its answer, as above.
        answer.slot = static_cast<BYTE>(slots + random() % (256 - slots));
        reader.sim->FaultNextAnswer(answer);
        table.Fault("wrong slot");
        return;
    case 7:
        answer.messageType = static_cast<BYTE>(0x80 + random() % 4);
        reader.sim->FaultNextAnswer(answer);
        table.Fault("wrong message type");
        return;
    case 8:
        answer.timeExtensions = 1 + static_cast<unsigned>(random() % 5);
        reader.sim->FaultNextAnswer(answer);
        table.Fault("time extensions");
        return;
    case 9:
        answer.status = 0x41;
        answer.error = 0xFE;
        reader.sim->FaultNextAnswer(answer);
        table.Fault("card error (ICC mute)");
        return;
    case 10:
        reader.sim->RemoveCard(slot);
        table.Fault("card removed");
        reader.sim->InsertCard(slot, SoakCard(reader.t0Cards, random() % 8 == 0));
        table.Fault("card inserted");
        return;
    default:
        answer.status = 0x40;
        answer.error = static_cast<BYTE>(random());
        reader.sim->FaultNextAnswer(answer);
        table.Fault("command failed");
        return;
    }
}
