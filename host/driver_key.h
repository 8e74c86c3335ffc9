// The driver key under HKEY_LOCAL_MACHINE: "Drivers\USB\" followed by the model code.
#pragma once

#include <windows.h>

// Room for the key path, terminator included.
const DWORD DRIVER_KEY_PATH_LENGTH = 64;

void BuildDriverKeyPath(WCHAR path[DRIVER_KEY_PATH_LENGTH]);
