#include "platform_records.h"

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
