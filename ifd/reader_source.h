// Where the handler's readers come from: a reader.conf DEVICENAME names them.
//
//   scenario:FILE          the first reader of the scenario FILE (docs/scenarios.md)
//   scenario:FILE:READER   the scenario's reader of that name
//
// The first channel that names a scenario boots it inside pcscd's process (the emulated device:
// kernel services, registry, device manager, USB host driver, the scenario's drivers, readers and
// cards, and its timeline); later channels naming the same file share that boot, and the last one
// to let go stops it.
#pragma once

#include <string>
#include <vector>

namespace ifd {

struct ReaderSource {
    std::string file;                   // the scenario, as named
    std::vector<std::u16string> slots;  // the reader's slot devices ("SCR1:" ...), by slot
};

// False with a message (for pcscd's log) when the name is not understood, the scenario cannot be
// booted, or the reader is not plugged.
bool AttachReaderSource(const std::string& deviceName, ReaderSource* source, std::string* message);
void DetachReaderSource(const ReaderSource& source);

}  // namespace ifd
