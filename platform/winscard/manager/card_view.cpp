// The card in a reader as the resource manager sees it: what the driver's card state says, the
// ATR of the card's last reset, and the counts that tell a connection whether its card is still
// the one it connected to.
#include "reader_device.h"
#include "resource_manager.h"

namespace ceplatform {
namespace {

CardView SnapshotCard(ResourceManager& manager, ReaderRecord& reader, bool* available) {
    std::lock_guard<std::mutex> held(manager.lock);
    *available = reader.available;
    return reader.card;
}

void PublishCard(ResourceManager& manager, ReaderRecord& reader, const CardView& card) {
    std::lock_guard<std::mutex> held(manager.lock);
    reader.card = card;
    reader.available = true;
    WakeWaitersLocked(manager);
}

// A card that comes, or goes, or was swapped between two looks: a new card for every connection.
// A powered card found unpowered has been out of the reader in between.
void NoteCardChange(CardView* card, bool present, bool swapped, bool firstLook) {
    if (!firstLook) {
        card->events += swapped ? 2 : 1;
    }
    card->insertions++;
    card->present = present;
    card->powered = false;
    card->mute = false;
    card->atr.clear();
    card->activeProtocol = 0;
}

// A cold reset, so that the card's ATR can be reported before any application connects.
void PowerUpCard(HANDLE device, CardView* card) {
    DWORD error = 0;
    std::vector<BYTE> atr;
    const bool answered = PowerCard(device, SCARD_COLD_RESET, &atr, &error);
    card->powered = answered;
    card->mute = !answered;
    card->atr = atr;
    card->activeProtocol = 0;
}

}  // namespace

bool RefreshCard(ResourceManager& manager, ReaderRecord& reader) {
    DWORD state = SCARD_UNKNOWN;
    DWORD error = 0;
    if (reader.device == nullptr || !ReadCardState(reader.device, &state, &error)) {
        return false;
    }
    bool available = false;
    CardView card = SnapshotCard(manager, reader, &available);
    const bool firstLook = !available;
    const bool present = state > SCARD_ABSENT;
    const bool swapped = card.present && present && card.powered && state < SCARD_NEGOTIABLE;
    const bool changed = present != card.present || swapped;
    if (!changed && !firstLook) {
        return true;
    }
    NoteCardChange(&card, present, swapped, firstLook);
    if (present) {
        PowerUpCard(reader.device, &card);
    }
    PublishCard(manager, reader, card);
    return true;
}

void DisposeCard(ResourceManager& manager, ReaderRecord& reader, PCSC_DWORD disposition) {
    if ((disposition != SCARD_RESET_CARD && disposition != SCARD_UNPOWER_CARD) || reader.device == nullptr) {
        return;
    }
    const bool reset = disposition == SCARD_RESET_CARD;
    std::vector<BYTE> atr;
    DWORD error = 0;
    const bool done = PowerCard(reader.device, reset ? SCARD_WARM_RESET : SCARD_POWER_DOWN, &atr, &error);
    std::lock_guard<std::mutex> held(manager.lock);
    CardView& card = reader.card;
    card.resets++;
    card.activeProtocol = 0;
    card.powered = reset && done;
    if (reset) {
        card.mute = !done;
        card.atr = atr;
    }
    WakeWaitersLocked(manager);
}

}  // namespace ceplatform
