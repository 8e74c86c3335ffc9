// The USB pass-through's watch with libusb's threads running, without a real device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb_passthrough.h"

namespace {

// No device has these ids; the watch says so, plugs nothing, and stops at once.
TEST(UsbPassthrough, ADeviceThatIsNotConnectedIsReportedAndNotPlugged) {
    std::vector<std::string> said;
    usb_passthrough::DeviceWatch watch({0xFFFF, 0xFFF0}, [&said](const std::string& text) { said.push_back(text); });
    std::string message;
    const usb_passthrough::WatchStart start = watch.Start(&message);
    EXPECT_EQ(start, usb_passthrough::WatchStart::absent);
    EXPECT_EQ(message, "USB device ffff:fff0: no such device is connected; it is plugged on the bus when it appears");
    EXPECT_EQ(watch.Plugged(), nullptr);
    EXPECT_EQ(usb_bus::PluggedDeviceCount(), 0);
    watch.Stop();
    EXPECT_TRUE(said.empty());
}

}  // namespace
