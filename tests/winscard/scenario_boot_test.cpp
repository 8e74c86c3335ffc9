// The boot hook, seen as a user sees it: cardprobe_ce started with CE_SCENARIO naming a scenario
// boots the emulated device at its first PC/SC call; a scenario that cannot be booted makes that
// call fail with SCARD_E_NO_SERVICE after the loader's message.
#include <gtest/gtest.h>

#include "tests/program_emulator.h"

#include <cstdio>
#include <fstream>
#include <string>

#ifdef CARDPROBE_CE_PROGRAM

namespace {

struct ProbeRun {
    std::string output;  // standard output and error together
    int status;
};

std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// The typed answers go in through a pipe, so the run never waits for a console.
ProbeRun RunProbe(const std::string& scenario, const std::string& script, const std::string& typed) {
    const std::string command = "printf '" + typed + "' | CE_SCENARIO='" + scenario + "' " + EmulatorShellPrefix() +
                                "'" CARDPROBE_CE_PROGRAM "' '" + script + "' 2>&1";
    ProbeRun run = {std::string(), -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[512];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ScenarioBoot, CardprobeRunsOnTheBootedDevice) {
    const std::string scenario = WriteFile("boot-good.txt",
                                           "clock 100\ndriver q30u\nreader r1 q30u\ncard c1\ninsert c1 r1\nplug r1\n");
    const std::string script = WriteFile("boot-script.txt", "80 EE 00 00 02 CA FE 00\nCA FE 90 00\n");
    const ProbeRun run = RunProbe(scenario, script, "0\\nn\\n");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line : {"Reader 0: VX30U Smart Card Reader    \n", "Active protocol T1\n", "Compare OK\n",
                             "Status Change: 0x00000000 -> 0x00000022\n",
                             "Error: SCardGetStatusChange failed with error 0x8010000a\n",
                             "Releasing the context...\n"}) {
        EXPECT_TRUE(Contains(run.output, line)) << line << "\n" << run.output;
    }
}

TEST(ScenarioBoot, AScenarioThatCannotBootFailsTheFirstCall) {
    const std::string badLine = WriteFile("boot-bad.txt", "driver q30u\nreader r1 q99\n");
    const std::string missing = ::testing::TempDir() + "no-such-scenario.txt";
    for (const std::string& scenario : {badLine + "", missing}) {
        const ProbeRun run = RunProbe(scenario, "unused.txt", "");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(Contains(run.output, "Error: SCardEstablishContext failed with error 0x8010001d\n")) << run.output;
        EXPECT_TRUE(Contains(run.output, scenario)) << "the loader names the file\n" << run.output;
    }
    const ProbeRun run = RunProbe(badLine, "unused.txt", "");
    EXPECT_TRUE(Contains(run.output, badLine + ":2:")) << "and the line at fault\n" << run.output;
}

}  // namespace

#endif
