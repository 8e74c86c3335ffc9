// Runs a program as a user would at a console: the typed input goes to its standard input, which
// then ends, and its standard output is collected as it comes. Output can trigger actions (for
// example removing the card once the watch has begun) and can end the run early.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct OutputTrigger {
    std::string text;           // fires once `text` has appeared `occurrence` times in the output
    int occurrence;
    std::function<void()> action;
};

struct ProcessLaunch {
    std::vector<std::string> command;  // program path and arguments
    std::string workingDirectory;
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of the test's own
    std::string typed;
    std::vector<OutputTrigger> triggers;
    std::function<bool(const std::string&)> enough;  // ends the run once true for the output
    int deadlineSeconds;
};

struct ProcessRun {
    std::string output;
    bool exited;     // ended by itself; otherwise the run ended it
    int exitStatus;  // when it exited
    bool deadlinePassed;
};

ProcessRun RunProcess(const ProcessLaunch& launch);

// Runs a shell command line and returns its exit status; its standard output and error go to
// `output`.
int RunShell(const std::string& commandLine, std::string* output);
