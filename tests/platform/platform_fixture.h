// Fixtures of the platform tests that go through the loader, the registry and the device
// manager: the test driver's control block and the driver key.
#pragma once

#include <string>
#include <vector>

#include "test_driver/test_driver.h"
#include "platform_records.h"
#include "winreg.h"

// Loads the test driver (the reference is kept for the process) and returns its control block
// with the recorded calls cleared and every behaviour reset.
TestDriverControl& FreshTestDriver();

// Writes a driver key with "Dll" and "Prefix".
void WriteDriverKey(LPCWSTR path, LPCWSTR library, LPCWSTR prefix);
