/*
 * Points the loader at the test driver's folder before main, then gives tests the driver's control
 * block in a known state and writes driver keys through the registry calls. The block's address is
 * looked up once and kept for the process. Later calls only reset its fields, under its lock.
 */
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
        // If the entry is not found, a local block keeps the reference valid.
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
    // A failure here returns from this function only; the calling test goes on.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, nullptr), ERROR_SUCCESS);
    const std::vector<BYTE> dll = TextBytes(library);
    const std::vector<BYTE> pre = TextBytes(prefix);
    EXPECT_EQ(RegSetValueEx(key, u"Dll", 0, REG_SZ, dll.data(), static_cast<DWORD>(dll.size())), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, u"Prefix", 0, REG_SZ, pre.data(), static_cast<DWORD>(pre.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}
