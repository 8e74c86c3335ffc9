// The words of a scenario line and the values they carry: names, numbers, hexadecimal bytes and
// "name=value" options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb_passthrough.h"
#include "windows.h"

// The line without its comment ('#' to the end), cut at blanks (spaces, tabs, carriage returns).
std::vector<std::string> SplitScenarioLine(const std::string& line);

// A name: a letter, then letters, digits, '_' and '-', at most 32 characters.
bool IsScenarioName(const std::string& word);

// A decimal number, or a hexadecimal one with "0x"; none when it is not one or exceeds `max`.
std::optional<uint32_t> ParseScenarioNumber(const std::string& word, uint32_t max);

// Hexadecimal digits, two to a byte; none for an odd count or any other character.
std::optional<std::vector<BYTE>> ParseScenarioHex(const std::string& word);

// A USB device's ids as lsusb writes them, "08e6:4433": four hexadecimal digits each, in either
// case; none for anything else.
std::optional<usb_passthrough::UsbId> ParseScenarioUsbId(const std::string& word);

struct ScenarioOption {
    std::string name;
    std::optional<std::string> value;  // none when the word holds no '='
};
ScenarioOption SplitScenarioOption(const std::string& word);

// "'word'", for messages.
std::string Quoted(const std::string& word);
