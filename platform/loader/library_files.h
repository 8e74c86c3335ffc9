// Where the loader finds a library: a CE library name ("q30u.dll", "WINSCARD.DLL") is reduced to
// its base name and looked up as a shared library in the platform's library folders.
#pragma once

#include <string>

#include "windows.h"

namespace ceplatform {

// The lower-case base name of a library name: any folder part and a ".dll" ending are dropped
// ("\\Windows\\Q30U.DLL" gives "q30u"). Empty when what remains is not a plain file name of
// letters, digits, '_', '-' and '.'.
std::string LibraryBaseName(LPCWSTR name);

// The file to map for a base name: "<base>.so" or "lib<base>.so" in the folders of the
// environment variable CE_LIBRARY_PATH (separated by ':'), then in "../drivers" beside the
// platform library, then in the platform library's own folder. Empty when none exists.
std::string FindLibraryFile(const std::string& baseName);

}  // namespace ceplatform
