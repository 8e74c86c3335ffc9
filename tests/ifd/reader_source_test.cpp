// Where the handler's readers come from: the `usb:` device names pcscd may hand it, and a real
// device that is not there.
#include <gtest/gtest.h>

#include <string>

#include "ifd/reader_source.h"

namespace {

struct UsbNameCase {
    const char* deviceName;
    bool ok;
    const char* id;
    const char* registryFile;
};

TEST(IfdUsbName, SplitsIdsAndRegistryFile) {
    const UsbNameCase cases[] = {
        {"usb:08e6:4433", true, "08e6:4433", ""},
        {"usb:08e6:4433:/etc/readers/qemu.reg", true, "08e6:4433", "/etc/readers/qemu.reg"},
        {"usb:08e6:4433:odd:name.reg", true, "08e6:4433", "odd:name.reg"},  // the file keeps its colons
        // pcscd's hot-plug names: what follows the ids is how pcscd found the device.
        {"usb:08E6/4433:libudev:0:/dev/bus/usb/001/002", true, "08E6:4433", ""},
        {"usb:08e6/4433", true, "08e6:4433", ""},
        {"usb:", false, "", ""},
        {"usb:08e6", false, "", ""},
        {"usb:08e64433", false, "", ""},
        {"usb:08e6:44330", false, "", ""},
        {"usb:08e6-4433", false, "", ""},
        {"usb:08e6:4433:", false, "", ""},
        {"us", false, "", ""},
        {"scenario:08e6:4433", false, "", ""},
    };
    for (const UsbNameCase& test : cases) {
        SCOPED_TRACE(test.deviceName);
        ifd::UsbDeviceName name;
        std::string message;
        EXPECT_EQ(ifd::ParseUsbDeviceName(test.deviceName, &name, &message), test.ok);
        if (test.ok) {
            EXPECT_EQ(name.id, test.id);
            EXPECT_EQ(name.registryFile, test.registryFile);
        } else {
            EXPECT_NE(message.find(test.deviceName), std::string::npos) << message;
        }
    }
}

// Each refusal comes back at once with a message that names what is wrong, and nothing of the
// boot stays behind: the same name can be tried again.
TEST(IfdUsbName, AbsentDeviceOrBadNamesAreRefusedWithAReason) {
    const std::string registry = std::string(SOURCE_DIR) + "/scenarios/qemu-ccid-reader.reg";
    const struct {
        std::string deviceName;
        const char* reason;
    } cases[] = {
        // Booted, but no device of these ids is connected.
        {"usb:ffff:fff0:" + registry, "USB device ffff:fff0: not connected"},
        {"usb:ffff:fff0", "USB device ffff:fff0: not connected"},  // every model's driver installed
        {"usb:zz01:0101:" + registry, "bad USB id"},
        {"usb:ffff:fff0:/nonexistent/readers.reg", "/nonexistent/readers.reg"},
    };
    for (const auto& test : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(test.deviceName);
            ifd::ReaderSource source;
            std::string message;
            EXPECT_FALSE(ifd::AttachReaderSource(test.deviceName, &source, &message));
            EXPECT_NE(message.find(test.reason), std::string::npos) << message;
            EXPECT_TRUE(source.slots.empty());
        }
    }
}

}  // namespace
