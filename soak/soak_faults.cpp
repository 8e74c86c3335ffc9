/*
 * Draws a fault from a weighted table, takes the hold on the reader's plug lock that its entry
 * asks for, and runs its function. Most of these functions fill in a description of a bent answer
 * or transfer and leave it with the simulated reader to apply later; the others move a card, close
 * a handle or replug the reader on the spot. A fault is counted only when its function returns
 * true. The draws share the site's random generator, so adding or reordering one changes what a
 * given seed brings on.
 */
#include "soak_faults.h"

#include <mutex>
#include <shared_mutex>

namespace {

BYTE AnySlot(FaultSite& site) {
    return static_cast<BYTE>(site.random() % site.reader.sim->Config().slotCount);
}

BYTE AnyInterface(FaultSite& site) {
    return static_cast<BYTE>(site.random() % site.reader.sim->Config().interfaces.size());
}

SimPipe AnyBulkPipe(FaultSite& site) {
    return site.random() % 2 ? SimPipe::bulkIn : SimPipe::bulkOut;
}

bool BendAnswer(FaultSite& site, const SimAnswerFault& answer) {
    site.reader.sim->FaultNextAnswer(answer);
    return true;
}

bool BendTransfer(FaultSite& site, SimPipe pipe, SimTransferFault transfer) {
    site.reader.sim->FaultNextTransfer(pipe, transfer, AnyInterface(site));
    return true;
}

bool DroppedAnswer(FaultSite& site) {
    SimAnswerFault answer;
    answer.dropped = true;
    return BendAnswer(site, answer);
}

bool StalledTransfer(FaultSite& site) {
    SimTransferFault transfer;
    transfer.kind = SimTransferFaultKind::neverComplete;
    return BendTransfer(site, SimPipe::bulkIn, transfer);
}

bool ShortTransfer(FaultSite& site) {
    SimTransferFault transfer;
    transfer.kind = SimTransferFaultKind::shortTransfer;
    // 0 to 9 bytes, so fewer than the ten of a CCID message header.
    transfer.bytes = static_cast<DWORD>(site.random() % 10);
    return BendTransfer(site, AnyBulkPipe(site), transfer);
}

bool FailedTransfer(FaultSite& site) {
    SimTransferFault transfer;
    transfer.kind = SimTransferFaultKind::usbError;
    return BendTransfer(site, AnyBulkPipe(site), transfer);
}

bool EmptyTransfer(FaultSite& site) {
    // Queues an answer of its own with no bytes in it, where the other bulk faults alter a
    // transfer or answer of the reader's.
    site.reader.sim->QueueRawAnswer({}, AnyInterface(site));
    return true;
}

bool OversizedTransfer(FaultSite& site) {
    SimAnswerFault answer;
    // 1 to 70 extra bytes; the 1 keeps the draw from adding nothing.
    answer.trailingBytes.assign(1 + site.random() % 70, 0x5A);
    return BendAnswer(site, answer);
}

// The bSeq of an earlier command. An answer numbered like a later command cannot be told from
// that command's answer by any host once it waits in the pipe until that command is sent (its own
// command given up meanwhile): bSeq is the only tie between the two.
bool WrongSequence(FaultSite& site) {
    SimAnswerFault answer;
    // From -1 to -100. The cast comes before the subtraction because the generator's values are
    // unsigned and would wrap. In a one-byte bSeq no shift in this range comes round to the
    // command's own number.
    answer.sequenceShift = -1 - static_cast<int>(site.random() % 100);
    return BendAnswer(site, answer);
}

// A bSlot the reader does not have: a late answer labelled with another slot that has a command
// of the same bSeq under way would be indistinguishable from its answer, as above.
bool WrongSlot(FaultSite& site) {
    const unsigned slots = site.reader.sim->Config().slotCount;
    SimAnswerFault answer;
    // With 2 slots this gives 2 to 255. The slot count must stay below 256, or the modulus would
    // be zero.
    answer.slot = static_cast<BYTE>(slots + site.random() % (256 - slots));
    return BendAnswer(site, answer);
}

bool WrongMessageType(FaultSite& site) {
    SimAnswerFault answer;
    // 0x80 to 0x83 are all bulk-in message types of CCID, so the host sees a known type, at times
    // the very one the answer had.
    answer.messageType = static_cast<BYTE>(0x80 + site.random() % 4);
    return BendAnswer(site, answer);
}

bool TimeExtensions(FaultSite& site) {
    SimAnswerFault answer;
    answer.timeExtensions = 1 + static_cast<unsigned>(site.random() % 5);
    return BendAnswer(site, answer);
}

bool IccMute(FaultSite& site) {
    SimAnswerFault answer;
    // In CCID terms the command failed with the card present but inactive, and error 0xFE is
    // ICC_MUTE.
    answer.status = 0x41;
    answer.error = 0xFE;
    return BendAnswer(site, answer);
}

bool CommandFailed(FaultSite& site) {
    SimAnswerFault answer;
    // Failed as above, but with the card reported active, and with an error byte drawn from the
    // whole range 0 to 255.
    answer.status = 0x40;
    answer.error = static_cast<BYTE>(site.random());
    return BendAnswer(site, answer);
}

// One card in eight that comes back is mute.
bool CardMoved(FaultSite& site) {
    const BYTE slot = AnySlot(site);
    // Removal and insertion run under one shared hold, so the reader cannot be unplugged between
    // them.
    site.reader.sim->RemoveCard(slot);
    site.reader.sim->InsertCard(slot, SoakCard(site.reader.t0Cards, site.random() % 8 == 0));
    return true;
}

bool CloseFromAnotherThread(FaultSite& site) {
    // The swap settles who owns the handle: whichever thread gets the non-null value closes it,
    // and the others find null. A separate read and clear could let two threads close the same
    // handle.
    HANDLE handle = site.handles[site.random() % site.handles.size()].exchange(nullptr);
    if (handle == nullptr) {
        return false;
    }
    CloseHandle(handle);
    return true;
}

bool UnplugAndReplug(FaultSite& site) {
    UnplugSoakReader(site.reader);
    PlugSoakReader(site.reader);
    return true;
}

}  // namespace

// Out of 1300 faults: the reader's answers, transfers and cards 1235 (each kind alike), a handle
// closed under its application 52, the reader unplugged and plugged again 13.
const SoakFault soakFaults[] = {
    // name                           weight  late   hold                    inject
    {"dropped answer",                95,     false, FaultHold::shared,      DroppedAnswer},
    {"stalled transfer",              95,     true,  FaultHold::shared,      StalledTransfer},
    {"short transfer",                95,     true,  FaultHold::shared,      ShortTransfer},
    {"failed transfer",               95,     true,  FaultHold::shared,      FailedTransfer},
    {"empty transfer",                95,     true,  FaultHold::shared,      EmptyTransfer},
    {"oversized transfer",            95,     true,  FaultHold::shared,      OversizedTransfer},
    {"wrong sequence",                95,     false, FaultHold::shared,      WrongSequence},
    {"wrong slot",                    95,     false, FaultHold::shared,      WrongSlot},
    {"wrong message type",            95,     false, FaultHold::shared,      WrongMessageType},
    {"time extensions",               95,     false, FaultHold::shared,      TimeExtensions},
    {"card error (ICC mute)",         95,     false, FaultHold::shared,      IccMute},
    {"command failed",                95,     false, FaultHold::shared,      CommandFailed},
    {"card removed and inserted",     95,     false, FaultHold::shared,      CardMoved},
    {"close from another thread",     52,     false, FaultHold::none,        CloseFromAnotherThread},
    {"unplug and replug",             13,     false, FaultHold::exclusive,   UnplugAndReplug},
};
// Has to be worked out here, where the array's bound is known; the header declares it without one.
const size_t soakFaultCount = sizeof soakFaults / sizeof soakFaults[0];

namespace {

// Walks the table, taking each weight off the draw until the rest falls within an entry. A draw of
// 1240 loses 13 times 95, leaving 5, which is below 52 and picks the close from another thread. As
// the draw is below the total, the walk ends inside the table.
const SoakFault& DrawFault(std::mt19937_64& random) {
    unsigned total = 0;
    for (size_t i = 0; i < soakFaultCount; ++i) {
        total += soakFaults[i].weight;
    }
    unsigned draw = static_cast<unsigned>(random() % total);
    size_t i = 0;
    while (draw >= soakFaults[i].weight) {
        draw -= soakFaults[i].weight;
        ++i;
    }
    return soakFaults[i];
}

bool Inject(const SoakFault& fault, FaultSite& site) {
    switch (fault.hold) {
    case FaultHold::shared: {
        // Keeps the reader plugged while the fault acts on it, yet lets application sessions,
        // which hold the lock shared too, carry on.
        std::shared_lock<std::shared_mutex> plugged(site.reader.plugLock);
        return fault.inject(site);
    }
    case FaultHold::exclusive: {
        // Waits until the sessions on this reader have let go of the lock, so none of them is
        // using it while it is unplugged.
        std::unique_lock<std::shared_mutex> exclusive(site.reader.plugLock);
        return fault.inject(site);
    }
    default:
        // Closing a handle touches no reader state, so it takes no lock and can cut into a call
        // whose session holds one.
        return fault.inject(site);
    }
}

}  // namespace

void InjectSoakFault(FaultSite& site, SoakTable& table, bool lateAnswers) {
    const SoakFault& fault = DrawFault(site.random);
    // The fault is dropped, not drawn again, so without late answers 475 draws in 1300 bring on
    // nothing and the others keep their own rates.
    if (!lateAnswers && fault.leavesLateAnswer) {
        return;
    }
    if (Inject(fault, site)) {
        table.Fault(fault.name);
    }
}
