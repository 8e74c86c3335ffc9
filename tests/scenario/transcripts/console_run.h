// Runs a console program as a user at a terminal would: the typed text goes to its standard input,
// which then ends, and its standard output and standard error are collected separately until it
// exits or the deadline passes (then it is killed).
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ConsoleLaunch {
    std::vector<std::string> command;  // program path and arguments
    std::string workingDirectory;
    std::vector<std::pair<std::string, std::string>> environment;  // on top of the test's own
    std::string typed;
    int deadlineSeconds;
};

struct ConsoleRun {
    std::string output;
    std::string errors;
    bool exited;     // ended by itself before the deadline
    int exitStatus;  // when it exited; -1 otherwise
};

ConsoleRun RunConsole(const ConsoleLaunch& launch);
