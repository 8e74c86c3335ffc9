/*
 * Runs a program with its standard streams on pipes and collects its output until both output
 * streams end, the caller has seen enough or the deadline passes. RunProcess forks, and StartChild
 * turns the child into the command. The parent writes all the input first, then alternates between
 * draining the streams and firing triggers on the output so far. RunShell is the simpler way,
 * through popen, without triggers or deadline.
 */
#include "child_process.h"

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

const int kPollMilliseconds = 50;

// Counts without overlap: "aa" is found twice in "aaaa". The part must not be empty, because the
// search advances by its length.
size_t CountOccurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        count++;
    }
    return count;
}

// The copies made by dup2 stay open across exec, while the pipe ends themselves close. Failures
// leave through _exit, which skips the exit handlers and stdio buffers inherited from the parent.
[[noreturn]] void StartChild(const ProcessLaunch& launch, int input, int output, int errors) {
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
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

// Appends what the stream holds now; false once it has ended.
bool Drain(int fd, std::string* text) {
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
        return false;
    }
    text->append(chunk, static_cast<size_t>(got));
    return true;
}

void FireTriggers(const ProcessLaunch& launch, const std::string& output, std::vector<bool>* fired) {
    for (size_t i = 0; i < launch.triggers.size(); i++) {
        const OutputTrigger& trigger = launch.triggers[i];
        // Uses "at least", since one read can bring several occurrences at once; the fired flag
        // keeps a trigger from running twice.
        if (!(*fired)[i] && CountOccurrences(output, trigger.text) >= static_cast<size_t>(trigger.occurrence)) {
            (*fired)[i] = true;
            trigger.action();
        }
    }
}

}  // namespace

ProcessRun RunProcess(const ProcessLaunch& launch) {
    ProcessRun run = {"", "", false, -1, false};
    int input[2];
    int output[2];
    int errors[2];
    // Without O_CLOEXEC the program would inherit the write end of its own input and never see
    // that input end.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        run.errors = "<cannot create pipes>";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        StartChild(launch, input[0], output[1], errors[1]);
    }
    // The parent must give up the child's ends, or its own copy of the write ends would keep the
    // output streams from ending.
    close(input[0]);
    close(output[1]);
    close(errors[1]);
    // A program that ends without reading all its input closes the pipe; that is no failure here.
    signal(SIGPIPE, SIG_IGN);
    const ssize_t typed = write(input[1], launch.typed.data(), launch.typed.size());
    (void)typed;
    close(input[1]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.deadlineSeconds);
    std::vector<bool> fired(launch.triggers.size(), false);
    pollfd streams[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string* texts[2] = {&run.output, &run.errors};
    int open = 2;
    while (open > 0) {
        // The short timeout lets the deadline be checked even while the program is silent. poll
        // skips entries whose descriptor is -1.
        if (poll(streams, 2, kPollMilliseconds) > 0) {
            for (int i = 0; i < 2; i++) {
                // A hang-up can come without data; the read then returns 0 and the stream is
                // closed.
                if (streams[i].fd >= 0 && (streams[i].revents & (POLLIN | POLLHUP)) != 0 &&
                    !Drain(streams[i].fd, texts[i])) {
                    close(streams[i].fd);
                    streams[i].fd = -1;
                    open--;
                }
            }
        }
        FireTriggers(launch, run.output, &fired);
        if (open > 0 && launch.enough && launch.enough(run.output)) {
            break;
        }
        if (open > 0 && std::chrono::steady_clock::now() > deadline) {
            run.deadlinePassed = true;
            break;
        }
    }
    // The loop was left early, so the program may still be running and waitpid would wait for it.
    if (open > 0) {
        kill(child, SIGKILL);
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A program stopped early counts as not exited and gets status -1, as does one ended by a
    // signal.
    run.exited = open == 0 && WIFEXITED(status);
    run.exitStatus = run.exited ? WEXITSTATUS(status) : -1;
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
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
