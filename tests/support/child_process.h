// Runs a program as a user would at a console: the typed input goes to its standard input, which
// then ends, and its standard output and standard error are collected separately as they come,
// until it exits or the deadline passes (then it is killed). Output can trigger actions (for
// example removing the card once the watch has begun) and can end the run early.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct OutputTrigger {
    std::string text;  // fires once `text` has appeared `occurrence` times in the output
    int occurrence;
    std::function<void()> action;
};

struct ProcessLaunch {
    std::vector<std::string> command;  // program path and arguments
    std::string workingDirectory;
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of the test's own
    std::string typed;
    int deadlineSeconds = 60;
    std::vector<OutputTrigger> triggers;
    std::function<bool(const std::string&)> enough;  // ends the run once true for the output
};

struct ProcessRun {
    std::string output;
    std::string errors;
    bool exited;          // ended by itself before the deadline; otherwise the run ended it
    int exitStatus;       // when it exited; -1 otherwise
    bool deadlinePassed;
};

ProcessRun RunProcess(const ProcessLaunch& launch);

// Runs a shell command line and returns its exit status; its standard output and error go to
// `output`.
int RunShell(const std::string& commandLine, std::string* output);
