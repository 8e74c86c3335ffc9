// The options of the "reader" and "card" lines and the faults of the "fault" action: each word
// changes the simulated reader's or card's configuration. Each answers an empty text, or the fault
// to report for the line.
#pragma once

#include <string>
#include <vector>

#include "reader_models.h"
#include "scenario.h"

std::string ApplyReaderOptions(const ReaderModel& model, const std::vector<std::string>& options,
                               SimReaderConfig* config);
std::string ApplyCardOptions(const std::vector<std::string>& options, ScenarioCard* card);
// `words`: the target (a pipe or "answer"), the fault, and for a pipe an optional "interface=n".
std::string ParseReaderFault(const SimReaderConfig& config, const std::vector<std::string>& words,
                             ScenarioAction* action);
// Whether one of the reader's interfaces reports the slot.
bool ReaderHasSlot(const SimReaderConfig& config, BYTE slot);
