/*
 * Lets the tests inspect and feed the emulated platform: introduced reader names, USB match
 * settings, and registry contents under HKEY_LOCAL_MACHINE. Reading text is layered on reading raw
 * bytes, and the conversion of text to bytes goes the other way, for comparing with or writing a
 * stored value. Each registry function closes the key it opened before returning, so callers have
 * no handle to look after.
 */
#include "platform_records.h"

#include <algorithm>

#include "platform_test.h"

std::vector<std::u16string> IntroducedNames() {
    std::vector<std::u16string> names;
    for (const platform_test::IntroducedReader& reader : platform_test::IntroducedReaders()) {
        names.push_back(reader.readerName);
    }
    return names;
}

USB_DRIVER_SETTINGS UsbSettings(DWORD vendor, DWORD product, DWORD interfaceClass) {
    USB_DRIVER_SETTINGS settings;
    settings.dwCount = sizeof(USB_DRIVER_SETTINGS);
    settings.dwVendorId = vendor;
    settings.dwProductId = product;
    settings.dwReleaseNumber = USB_NO_INFO;
    settings.dwDeviceClass = USB_NO_INFO;
    settings.dwDeviceSubClass = USB_NO_INFO;
    settings.dwDeviceProtocol = USB_NO_INFO;
    settings.dwInterfaceClass = interfaceClass;
    settings.dwInterfaceSubClass = USB_NO_INFO;
    settings.dwInterfaceProtocol = USB_NO_INFO;
    return settings;
}

std::vector<BYTE> ReadValue(LPCWSTR keyPath, LPCWSTR valueName, DWORD* type) {
    std::vector<BYTE> bytes;
    DWORD valueType = REG_NONE;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD size = 0;
        // The first query passes no buffer and learns only the type and size; the second fetches
        // the data into a buffer of that size.
        if (RegQueryValueEx(key, valueName, nullptr, &valueType, nullptr, &size) == ERROR_SUCCESS) {
            bytes.resize(size);
            if (size != 0 && RegQueryValueEx(key, valueName, nullptr, &valueType, bytes.data(), &size) != ERROR_SUCCESS) {
                bytes.clear();
            }
        }
        RegCloseKey(key);
    }
    if (type != nullptr) {
        *type = valueType;
    }
    return bytes;
}

std::u16string ReadText(LPCWSTR keyPath, LPCWSTR valueName) {
    const std::vector<BYTE> bytes = ReadValue(keyPath, valueName);
    // The division drops an odd last byte: 7 bytes give 3 characters, and only 6 bytes are copied.
    std::u16string text(bytes.size() / sizeof(WCHAR), u'\0');
    std::copy(bytes.begin(), bytes.begin() + text.size() * sizeof(WCHAR), reinterpret_cast<BYTE*>(&text[0]));
    // Strips every trailing null, so a value stored with or without a terminator reads the same.
    while (!text.empty() && text.back() == 0) {
        text.pop_back();
    }
    return text;
}

bool KeyExists(LPCWSTR keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

std::vector<BYTE> TextBytes(const std::u16string& text) {
    const BYTE* start = reinterpret_cast<const BYTE*>(text.c_str());
    // The added one takes in the terminator that c_str() guarantees: two characters give 6 bytes.
    return std::vector<BYTE>(start, start + (text.size() + 1) * sizeof(WCHAR));
}
