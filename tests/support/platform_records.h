// What the tests read from or hand to the emulated platform: the reader names introduced to
// PC/SC, the USB client settings a driver registers, and registry keys and values.
#pragma once

#include <string>
#include <vector>

#include "usbdi.h"
#include "winreg.h"

// The reader names introduced to PC/SC and not yet forgotten, in order.
std::vector<std::u16string> IntroducedNames();

// Settings that match vendor, product and interface class; every other field is USB_NO_INFO.
USB_DRIVER_SETTINGS UsbSettings(DWORD vendor, DWORD product, DWORD interfaceClass = USB_NO_INFO);

// The bytes of a value, with its type; empty and REG_NONE when it cannot be read.
std::vector<BYTE> ReadValue(LPCWSTR keyPath, LPCWSTR valueName, DWORD* type = nullptr);
// A REG_SZ value as text, without its terminator.
std::u16string ReadText(LPCWSTR keyPath, LPCWSTR valueName);
bool KeyExists(LPCWSTR keyPath);

// The wide text as bytes, with its terminator, as a REG_SZ value holds it.
std::vector<BYTE> TextBytes(const std::u16string& text);
