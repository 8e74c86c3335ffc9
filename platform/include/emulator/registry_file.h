// Registry files in the REGEDIT4 form that Platform Builder merges into an OS image: reading one
// into the emulated registry, and writing keys of the registry out as one.
//
// What a file holds (UTF-8 text, lines ending in LF or CR LF):
//   REGEDIT4                                  optional first line
//   ; a comment                               lines starting with ';'; also after a value
//   [HKEY_LOCAL_MACHINE\Drivers\USB\Q30U]     a key; every key lies below HKEY_LOCAL_MACHINE
//   "Dll"="q30u.dll"                          REG_SZ; \\ and \" are the only escapes
//   @="default"                               the key's default (unnamed) value
//   "Index"=dword:00000001                    REG_DWORD, hexadecimal
//   "Bytes"=hex:01,02,ff                      REG_BINARY
//   "Names"=hex(7):41,00,00,00,00,00          any type by number: hex(7) REG_MULTI_SZ (UTF-16LE)
//   "Names"=multi_sz:"a","b"                  REG_MULTI_SZ written as strings
// A hex or multi_sz list continues on the next line after a '\' that ends the line.
//
// A file is read whole before anything of it is written: a malformed one is refused with
// "<file>:<line>: <reason>" and leaves the registry as it was.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <winreg.h>

namespace registry_file {

struct FileValue {
    std::u16string name;  // empty for the default value
    DWORD type;
    std::vector<BYTE> data;
};

struct FileKey {
    std::vector<std::u16string> path;  // below HKEY_LOCAL_MACHINE
    int line;
    std::vector<FileValue> values;  // in the order of the file
};

struct FileParse {
    bool ok = false;
    std::vector<FileKey> keys;  // in the order of the file
    std::string message;        // "<file>:<line>: <reason>" when not ok
};

// `fileName` is used in messages only.
FileParse ParseRegistryText(const std::string& text, const std::string& fileName);
FileParse ReadRegistryFile(const std::string& path);

// Creates the keys and writes the values, all under one hold of the registry lock, so that no
// registry call sees half of them. Later values of the same name win.
void ApplyRegistryKeys(const std::vector<FileKey>& keys);
// Reads the file and applies it; false with the message when it cannot be read or is malformed,
// and then nothing of it is in the registry.
bool ImportRegistryFile(const std::string& path, std::string* message);

// HKEY_LOCAL_MACHINE\path and every key below it as the text of a registry file (REGEDIT4, CR LF
// line ends): each key that holds values or has no subkeys, with its values. Empty when there is
// no such key or nothing to write.
std::string ExportRegistryKeys(LPCWSTR path);

}  // namespace registry_file
