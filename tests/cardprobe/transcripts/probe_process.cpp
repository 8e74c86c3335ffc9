/*
 * Starts a program with its standard streams on pipes, types into it and gathers its output until
 * that ends, a callback has seen enough or a deadline passes. The typed text is written and its
 * pipe closed before the reading loop starts. Each round of the loop reads at most one piece,
 * fires the triggers now due, then checks for an early end and the deadline. A separate helper
 * runs a shell line to its end.
 */
#include "probe_process.h"

#include "tests/program_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

const int POLL_INTERVAL_MS = 50;

// Matches do not overlap: "aa" occurs once in "aaa", as the search resumes behind each match.
// `part` must not be empty.
size_t CountOccurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        count++;
    }
    return count;
}

// Runs in the forked child. Failures leave through _exit, so the parent's exit handlers and the
// buffered output copied by fork do not run twice.
[[noreturn]] void StartChild(const ProcessLaunch& launch, int input, int output) {
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    if (!launch.workingDirectory.empty() && chdir(launch.workingDirectory.c_str()) != 0) {
        _exit(126);
    }
    for (const auto& variable : launch.environment) {
        setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
    const std::vector<std::string> command = EmulatedCommand(launch.command);
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Reads what the child has written so far; false once its output has ended.
bool ReadAvailable(int fd, std::string* output) {
    pollfd poller = {fd, POLLIN, 0};
    // A quiet interval counts as still open, so the caller gets to check its deadline.
    if (poll(&poller, 1, POLL_INTERVAL_MS) <= 0) {
        return true;
    }
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
        return false;
    }
    output->append(chunk, static_cast<size_t>(got));
    return true;
}

}  // namespace

ProcessRun RunProcess(const ProcessLaunch& launch) {
    ProcessRun run = {"", false, -1, false};
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        run.output = "<cannot create pipes>";
        return run;
    }
    pid_t child = fork();
    if (child == 0) {
        StartChild(launch, input[0], output[1]);
    }
    close(input[0]);
    // While the parent held this write end, read would never report the end of the output.
    close(output[1]);
    // A program that ends without reading its input closes the pipe; that is no failure here.
    signal(SIGPIPE, SIG_IGN);
    ssize_t typed = write(input[1], launch.typed.data(), launch.typed.size());
    (void)typed;
    close(input[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.deadlineSeconds);
    std::vector<bool> fired(launch.triggers.size(), false);
    bool open = true;
    while (open) {
        open = ReadAvailable(output[0], &run.output);
        for (size_t i = 0; i < launch.triggers.size(); i++) {
            const OutputTrigger& trigger = launch.triggers[i];
            // Counting over the whole output also finds a text split between two reads.
            if (!fired[i] && CountOccurrences(run.output, trigger.text) >= static_cast<size_t>(trigger.occurrence)) {
                fired[i] = true;
                trigger.action();
            }
        }
        if (open && launch.enough && launch.enough(run.output)) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            run.deadlinePassed = true;
            break;
        }
    }
    // Still open means the loop was left early; without the kill, waitpid would wait for the child
    // to end by itself.
    if (open) {
        kill(child, SIGKILL);
    }
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.exited = open ? false : WIFEXITED(status);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

int RunShell(const std::string& commandLine, std::string* output) {
    output->clear();
    FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *output = "<cannot run: " + commandLine + ">";
        return -1;
    }
    char chunk[1024];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output->append(chunk, got);
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
