// The simulated readers of the soak and what may be done to them from the fault thread: each has
// a model, an exchange level, its slots' cards, and the stream devices ("SCRn:") its attach made.
// Workers use a reader under its shared lock; plugging and unplugging take it exclusively.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ccid_reader.h"
#include "iso_card.h"

// Messages each reader keeps on record, and a wrong answer's report shows.
const size_t kReportedMessages = 40;

struct SoakReader {
    std::string model;
    DWORD level;
    bool t0Cards;
    std::unique_ptr<SimCcidReader> sim;
    std::shared_mutex plugLock;
    bool plugged = false;
    std::vector<std::u16string> devices;  // by slot, while plugged
};

// The readers of one soak: a one-slot TPDU reader with T=1 cards, a one-slot short-APDU reader
// with T=1 cards, a four-slot extended-APDU reader with T=1 cards and a two-interface TPDU
// reader with T=0 cards.
std::vector<std::unique_ptr<SoakReader>> MakeSoakReaders();
// The drivers of the readers' models, each once.
void InstallSoakDrivers(const std::vector<std::unique_ptr<SoakReader>>& readers);
void UninstallSoakDrivers(const std::vector<std::unique_ptr<SoakReader>>& readers);

// Plugs the reader and records its stream devices; exclusive lock held by the caller.
void PlugSoakReader(SoakReader& reader);
void UnplugSoakReader(SoakReader& reader);
std::shared_ptr<SimIsoCard> SoakCard(bool t0, bool mute);
