// Programs built for another architecture start through the build's emulator (qemu-user): the
// command words of CMAKE_CROSSCOMPILING_EMULATOR, given to the tests as PROGRAM_EMULATOR, go in
// front of the program path. A native build has none and starts the program directly.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#ifndef PROGRAM_EMULATOR
#define PROGRAM_EMULATOR ""
#endif

inline std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    std::istringstream in(PROGRAM_EMULATOR);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The program's command line with the emulator in front.
inline std::vector<std::string> EmulatedCommand(const std::vector<std::string>& command) {
    std::vector<std::string> full = EmulatorWords();
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

// The same for a shell command line: the emulator words, each quoted, and a trailing space.
inline std::string EmulatorShellPrefix() {
    std::string prefix;
    for (const std::string& word : EmulatorWords()) {
        prefix += "'" + word + "' ";
    }
    return prefix;
}
