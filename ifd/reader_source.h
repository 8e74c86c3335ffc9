// Where the handler's readers come from: a reader.conf DEVICENAME names them.
//
//   scenario:FILE          the first reader of the scenario FILE (docs/scenarios.md)
//   scenario:FILE:READER   the scenario's reader of that name
//   usb:VID:PID            a real USB device (hexadecimal ids) passed through from this machine,
//                          bound by every model's driver to its own model's identifiers
//   usb:VID:PID:FILE       the same, bound by the registry file FILE (REGEDIT4) as an integrator
//                          binds a driver to another device's identifiers
//   usb:VID/PID:...        pcscd's hot-plug name of a device: as usb:VID:PID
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
    std::string file;                   // the boot's key: the scenario, as named, or the USB device
    std::vector<std::u16string> slots;  // the reader's slot devices ("SCR1:" ...), by slot
};

// False with a message (for pcscd's log) when the name is not understood, the scenario cannot be
// booted, or the reader is not plugged.
bool AttachReaderSource(const std::string& deviceName, ReaderSource* source, std::string* message);
void DetachReaderSource(const ReaderSource& source);

struct UsbDeviceName {
    std::string id;            // "08e6:4433"
    std::string registryFile;  // empty: every model's driver
};
// Splits a `usb:` device name; false with a message when it is not one. The ids themselves are
// checked when the device is named to the boot.
bool ParseUsbDeviceName(const std::string& deviceName, UsbDeviceName* name, std::string* message);

}  // namespace ifd
