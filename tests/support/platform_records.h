// What the tests read from or hand to the emulated platform: the reader names introduced to
// PC/SC, and the USB client settings a driver registers.
#pragma once

#include <string>
#include <vector>

#include "usbdi.h"

// The reader names introduced to PC/SC and not yet forgotten, in order.
std::vector<std::u16string> IntroducedNames();

// Settings that match vendor, product and interface class; every other field is USB_NO_INFO.
USB_DRIVER_SETTINGS UsbSettings(DWORD vendor, DWORD product, DWORD interfaceClass = USB_NO_INFO);
