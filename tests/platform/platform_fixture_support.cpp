#include "platform_fixture.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Set before main, while the process has one thread: the loader reads it at every load.
const int kLibraryPathSet = setenv("CE_LIBRARY_PATH", TEST_DRIVER_FOLDER, 1);

}  // namespace

TestDriverControl& FreshTestDriver() {
    static TestDriverControl* control = [] {
        HMODULE library = LoadLibrary(kTestDriverLibrary);
        EXPECT_NE(library, nullptr) << "testdrv.so in " TEST_DRIVER_FOLDER << " (" << kLibraryPathSet << ")";
        auto entry = reinterpret_cast<TestDriverControlEntry>(GetProcAddress(library, u"TestDriverControlBlock"));
        return entry != nullptr ? entry() : new TestDriverControl;
    }();
    std::lock_guard<std::mutex> held(control->lock);
    control->calls.clear();
    control->acceptAttach = true;
    control->refuseInit = false;
    return *control;
}

void WriteDriverKey(LPCWSTR path, LPCWSTR library, LPCWSTR prefix) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_SUCCESS);
    const std::vector<BYTE> dll = TextBytes(library);
    const std::vector<BYTE> pre = TextBytes(prefix);
    EXPECT_EQ(RegSetValueEx(key, u"Dll", 0, REG_SZ, dll.data(), static_cast<DWORD>(dll.size())), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, u"Prefix", 0, REG_SZ, pre.data(), static_cast<DWORD>(pre.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

std::vector<BYTE> ReadValue(LPCWSTR keyPath, LPCWSTR valueName, DWORD* type) {
    std::vector<BYTE> bytes;
    DWORD valueType = REG_NONE;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD size = 0;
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
    std::u16string text(bytes.size() / sizeof(WCHAR), u'\0');
    std::copy(bytes.begin(), bytes.begin() + text.size() * sizeof(WCHAR), reinterpret_cast<BYTE*>(&text[0]));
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
    return std::vector<BYTE>(start, start + (text.size() + 1) * sizeof(WCHAR));
}
