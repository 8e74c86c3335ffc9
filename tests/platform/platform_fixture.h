// Fixtures of the platform tests that go through the loader, the registry and the device
// manager: the test driver's control block and registry helpers.
#pragma once

#include <string>
#include <vector>

#include "test_driver/test_driver.h"
#include "winreg.h"

// Loads the test driver (the reference is kept for the process) and returns its control block
// with the recorded calls cleared and every behaviour reset.
TestDriverControl& FreshTestDriver();

// Writes a driver key with "Dll" and "Prefix".
void WriteDriverKey(LPCWSTR path, LPCWSTR library, LPCWSTR prefix);

// The bytes of a value, with its type; empty and REG_NONE when it cannot be read.
std::vector<BYTE> ReadValue(LPCWSTR keyPath, LPCWSTR valueName, DWORD* type = nullptr);
// A REG_SZ value as text, without its terminator.
std::u16string ReadText(LPCWSTR keyPath, LPCWSTR valueName);
bool KeyExists(LPCWSTR keyPath);

// The wide text as bytes, with its terminator, as a REG_SZ value holds it.
std::vector<BYTE> TextBytes(const std::u16string& text);
