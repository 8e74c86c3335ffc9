// Whole runs of cardprobe on the emulated device. Each case boots a scenario (CE_SCENARIO), types
// the tool's answers and compares the whole console transcript and the standard error. The
// scenario ties every card change to the tool's status-change calls, so each run is the same
// whatever the machine's speed.
//
// In an expected transcript "?" stands for itself or any hexadecimal digit: the GET CHALLENGE bytes
// and the resource manager's event counter in the upper 16 bits of a reader state.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const int RUN_DEADLINE_SECONDS = 60;
const char SCENARIO_FILE[] = "scenario.txt";
const char SCENARIO_PLACE[] = "<scenario>";  // stands for the scenario's path in expected errors

// ---- The pieces of a transcript -------------------------------------------------------------------
// The tool's byte dump: 16 bytes to a line, then one more line end.
std::string Dump(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(byte, sizeof byte, i > 0 && (i + 1) % 16 == 0 ? "%02X\n" : "%02X ", bytes[i]);
        text += byte;
    }
    return text + "\n";
}

// A dump written out by hand, one blank after each byte: "90 00" gives "90 00 \n".
std::string Line(const std::string& bytes) {
    return bytes + " \n";
}

std::string Exchange(const std::string& command, const std::string& response, const std::string& expected,
                     bool matches) {
    return "Command:\n" + Line(command) + "Response:\n" + Line(response) + "Expected:\n" + Line(expected) +
           (matches ? "Compare OK\n" : "Error: unexpected response\n");
}

const std::string START = "APDU Test for Windows CE\nEstablishing the context...\nListing the readers...\n";
const std::string Q30U = "VX30U Smart Card Reader    ";
const std::string T1_ATR = "ATR:\n" + Line("3B 80 81 31 FE 45 8B");
const std::string NEGOTIABLE_ATR = "ATR:\n" + Line("3B 90 95 80 01 84");  // T=0 and T=1, TA1 95
const std::string WATCH = "Please insert/remove the card within 10 seconds...\n";
const std::string TIMED_OUT = "Error: SCardGetStatusChange failed with error 0x8010000a\nContinue (y/n)? ";
const std::string RELEASE = "Releasing the context...\n";
const std::string PRESENT = "0x????0022";
const std::string EMPTY = "0x????0012";
const std::string GONE = "0x00000006";  // the reader's name is no longer known: UNKNOWN and CHANGED

std::string Connect(const std::string& reader, const std::string& protocol, const std::string& atr) {
    return "Select reader: Connecting to " + reader + "...\nActive protocol " + protocol +
           "\nGetting the card status...\n" + atr + "Beginning the transaction...\n";
}

std::string StatusChange(const std::string& from, const std::string& to) {
    return "Status Change: " + from + " -> " + to + "\n";
}

// The first call of the watch answers at once with the state the reader is in.
std::string FirstState(const std::string& state, const std::string& atr) {
    return WATCH + StatusChange("0x00000000", state) + atr;
}

// ---- The scenarios and scripts --------------------------------------------------------------------
const std::string Q30U_DRIVER = "clock 20\ndriver q30u\n";

std::string OneReader(const std::string& readerOptions, const std::string& cardOptions) {
    return Q30U_DRIVER + "reader r1 q30u " + readerOptions + "\ncard c1 " + cardOptions +
           "\ninsert c1 r1\nplug r1\n";
}

const std::string SIM_CARD_EXCHANGES =
    "Opening sim-card.txt...\n" +
    Exchange("00 A4 00 0C 02 3F 00", "90 00", "90 00", true) +
    Exchange("00 A4 00 0C 02 01 01", "90 00", "90 00", true) +
    Exchange("00 B0 00 00 10", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n90 00",
             "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n90 00", true) +
    Exchange("00 D6 00 00 04 CA FE F0 0D", "90 00", "90 00", true) +
    Exchange("00 B0 00 00 04", "CA FE F0 0D 90 00", "CA FE F0 0D 90 00", true) +
    Exchange("00 84 00 00 08", "?? ?? ?? ?? ?? ?? ?? ?? 90 00", "XX XX XX XX XX XX XX XX 90 00", true) +
    Exchange("80 EE 00 00 04 11 22 33 44 00", "11 22 33 44 90 00", "11 22 33 44 90 00", true) +
    Exchange("00 FF 00 00", "6D 00", "6D 00", true) + "Ending the transaction...\n";

const std::string SELECT_SCRIPT = "; select the master file\n00 A4 00 0C 02 3F 00\n90 00\n";
const std::string SELECT_EXCHANGE = "Opening select.txt...\n" +
                                    Exchange("00 A4 00 0C 02 3F 00", "90 00", "90 00", true) +
                                    "Ending the transaction...\n";

// ECHO of 300 bytes (00 01 .. FF 00 .. 2B) as an extended APDU with Le 0000 (up to 65536).
Bytes EchoData() {
    Bytes data;
    for (int i = 0; i < 300; i++) {
        data.push_back(static_cast<unsigned char>(i));
    }
    return data;
}

Bytes LongEchoCommand() {
    Bytes command = {0x80, 0xEE, 0x00, 0x00, 0x00, 0x01, 0x2C};
    const Bytes data = EchoData();
    command.insert(command.end(), data.begin(), data.end());
    command.push_back(0x00);
    command.push_back(0x00);
    return command;
}

Bytes LongEchoResponse() {
    Bytes response = EchoData();
    response.push_back(0x90);
    response.push_back(0x00);
    return response;
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (unsigned char value : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", value);
        text += byte;
    }
    return text;
}

const std::string LONG_ECHO_SCRIPT = "; ECHO of 300 bytes, extended length\n" + Hex(LongEchoCommand()) + "\n" +
                                     Hex(LongEchoResponse()) + "\n";
const std::string LONG_ECHO_EXCHANGE = "Opening long-echo.txt...\nCommand:\n" + Dump(LongEchoCommand()) +
                                       "Response:\n" + Dump(LongEchoResponse()) + "Expected:\n" +
                                       Dump(LongEchoResponse()) + "Compare OK\nEnding the transaction...\n";

// ---- The cases ------------------------------------------------------------------------------------
struct TranscriptCase {
    const char* name;
    std::string scenario;
    std::string script;      // the tool's argument
    std::string scriptText;  // when not empty, the script is written beside the scenario
    std::string typed;
    std::string transcript;
    std::string errors;  // the standard error, with <scenario> for the scenario's path
    int exitStatus;
};

const TranscriptCase CASES[] = {
    {"T1Card", OneReader("level=tpdu", "protocols=t1"), "sim-card.txt", "", "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) + SIM_CARD_EXCHANGES +
         FirstState(PRESENT, T1_ATR) + TIMED_OUT + RELEASE,
     "", 0},
    {"T0Card", OneReader("level=tpdu", "protocols=t0"), "select-and-challenge.txt", "", "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T0", "ATR:\n" + Line("3B 00")) +
         "Opening select-and-challenge.txt...\n" + Exchange("00 A4 00 0C 02 3F 00", "90 00", "90 00", true) +
         Exchange("00 84 00 00 08", "?? ?? ?? ?? ?? ?? ?? ?? 90 00", "XX XX XX XX XX XX XX XX 90 00", true) +
         Exchange("00 B0 00 00 08", "69 86", "69 86", true) + "Ending the transaction...\n" +
         FirstState(PRESENT, "ATR:\n" + Line("3B 00")) + TIMED_OUT + RELEASE,
     "", 0},
    // The reader hands the ATR over as the line carried it: TS 3F reads 03 in direct convention.
    {"InverseConventionCard", OneReader("level=tpdu", "protocols=t1 convention=inverse"), "sim-card.txt", "",
     "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", "ATR:\n" + Line("03 FE 7E 73 80 5D 2E")) +
         SIM_CARD_EXCHANGES + FirstState(PRESENT, "ATR:\n" + Line("03 FE 7E 73 80 5D 2E")) + TIMED_OUT + RELEASE,
     "", 0},
    // TA1 95 makes the driver ask for a faster rate; the card refuses it and, after a cold reset,
    // accepts the default rate.
    {"CardRefusingAFasterRate", OneReader("", "atr=3B9095800184 pps=refuse-rate"), "select.txt", SELECT_SCRIPT,
     "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", NEGOTIABLE_ATR) + SELECT_EXCHANGE +
         FirstState(PRESENT, NEGOTIABLE_ATR) + TIMED_OUT + RELEASE,
     "", 0},
    {"ExtendedApduReaderEchoesALongCommand", OneReader("level=extended", "protocols=t1"), "long-echo.txt",
     LONG_ECHO_SCRIPT, "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) + LONG_ECHO_EXCHANGE +
         FirstState(PRESENT, T1_ATR) + TIMED_OUT + RELEASE,
     "", 0},
    {"FourSlotModel",
     "clock 20\ndriver q60ua1\nreader r1 q60ua1\ncard c1\ninsert c1 r1 slot=0\nplug r1\n", "select.txt",
     SELECT_SCRIPT, "0\nn\n",
     START + "Reader 0: VX60 3S Reader PICC  \nReader 1: VX60 3S Reader SAM 0\nReader 2: VX60 3S Reader SAM 1\n"
             "Reader 3: VX60 3S Reader SAM 2\n" +
         Connect("VX60 3S Reader PICC  ", "T1", T1_ATR) + SELECT_EXCHANGE + FirstState(PRESENT, T1_ATR) + TIMED_OUT +
         RELEASE,
     "", 0},
    {"PerInterfaceModel", "clock 20\ndriver q30uk\nreader r1 q30uk\ncard c1\ninsert c1 r1 slot=1\nplug r1\n",
     "select.txt", SELECT_SCRIPT, "1\nn\n",
     START + "Reader 0: VX30K Dual Reader PICC  \nReader 1: VX30K Dual Reader ICC  \n" +
         Connect("VX30K Dual Reader ICC  ", "T1", T1_ATR) + SELECT_EXCHANGE + FirstState(PRESENT, T1_ATR) +
         TIMED_OUT + RELEASE,
     "", 0},
    {"NoReader", Q30U_DRIVER, "sim-card.txt", "", "0\nn\n", START + "Error: reader not found\n" + RELEASE, "", 0},
    // A wrong choice is asked again.
    {"ReaderWithoutCard", Q30U_DRIVER + "reader r1 q30u\nplug r1\n", "sim-card.txt", "", "3\n0\nn\n",
     START + "Reader 0: " + Q30U + "\nSelect reader: Select reader: Connecting to " + Q30U +
         "...\nError: SCardConnect failed with error 0x8010000c\n" + FirstState(EMPTY, "") + TIMED_OUT + RELEASE,
     "", 0},
    {"MissingScript", OneReader("", ""), "no-such-script.txt", "", "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) +
         "Opening no-such-script.txt...\nError: file not found\n" + FirstState(PRESENT, T1_ATR) + TIMED_OUT +
         RELEASE,
     "", 0},
    {"MismatchingResponse", OneReader("", ""), "wrong.txt",
     "00 A4 00 0C 02 3F 00\n90 00 XX\n00 FF 00 00\n90 00\n", "0\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) + "Opening wrong.txt...\n" +
         Exchange("00 A4 00 0C 02 3F 00", "90 00", "90 00 XX", false) +
         Exchange("00 FF 00 00", "6D 00", "90 00", false) + "Ending the transaction...\n" +
         FirstState(PRESENT, T1_ATR) + TIMED_OUT + RELEASE,
     "", 0},
    {"WatchWithRemovalInsertionAndTwoTimeOuts",
     OneReader("", "") + "at wait 2 remove r1\nat wait 3 insert c1 r1\n", "select.txt", SELECT_SCRIPT,
     "0\ny\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) + SELECT_EXCHANGE +
         FirstState(PRESENT, T1_ATR) + StatusChange(PRESENT, EMPTY) + StatusChange(EMPTY, PRESENT) + T1_ATR +
         TIMED_OUT + TIMED_OUT + RELEASE,
     "", 0},
    // The watched reader leaves as the second call begins; the calls after it time out.
    {"UnplugDuringTheWatch", OneReader("", "") + "at wait 2 unplug r1\n", "select.txt", SELECT_SCRIPT,
     "0\ny\nn\n",
     START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) + SELECT_EXCHANGE +
         FirstState(PRESENT, T1_ATR) + StatusChange(PRESENT, GONE) + TIMED_OUT + TIMED_OUT + RELEASE,
     "", 0},
    {"ScenarioWithABadLine", "clock 20\nreader r1 q30u\ncard c1 colour=red\n", "sim-card.txt", "", "0\nn\n",
     "APDU Test for Windows CE\nEstablishing the context...\n"
     "Error: SCardEstablishContext failed with error 0x8010001d\n",
     std::string(SCENARIO_PLACE) + ":3: unknown card option 'colour'\n", 1},
    {"ScenarioWithAMissingDriver", "driver q30u\ndriver q99\n", "sim-card.txt", "", "0\nn\n",
     "APDU Test for Windows CE\nEstablishing the context...\n"
     "Error: SCardEstablishContext failed with error 0x8010001d\n",
     std::string(SCENARIO_PLACE) + ":2: driver 'q99' cannot be installed\n", 1},
};

// ---- Running and comparing ------------------------------------------------------------------------
bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Where the output first leaves the expected transcript, shown on failure.
::testing::AssertionResult Matches(const std::string& expected, const std::string& actual) {
    size_t i = 0;
    while (i < expected.size() && i < actual.size() &&
           (expected[i] == actual[i] || (expected[i] == '?' && IsHexDigit(actual[i])))) {
        i++;
    }
    if (i == expected.size() && i == actual.size()) {
        return ::testing::AssertionSuccess();
    }
    const size_t from = i > 60 ? i - 60 : 0;
    return ::testing::AssertionFailure() << "the output leaves the transcript at character " << i
                                         << "\nexpected: ..." << expected.substr(from, 160)
                                         << "\nactual:   ..." << actual.substr(from, 160) << "\nwhole output:\n"
                                         << actual;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

void PrintTo(const TranscriptCase& run, std::ostream* out) {
    *out << run.name;
}

// One cardprobe run at the console of a device booted from `scenario`.
ProcessRun RunConsole(const std::string& script, const std::string& folder, const std::string& scenario,
                      const std::string& typed) {
    ProcessLaunch launch;
    launch.command = {CARDPROBE_PROGRAM, script};
    launch.workingDirectory = folder;
    launch.environment = {{"CE_SCENARIO", scenario}};
    launch.typed = typed;
    launch.deadlineSeconds = RUN_DEADLINE_SECONDS;
    return RunProcess(launch);
}

class Transcript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, MatchesTheExpectedConsole) {
    const TranscriptCase& run = GetParam();
    // A folder of its own, so that runs of several builds at once do not meet.
    const std::string folder =
        ::testing::TempDir() + "scenario_transcript_" + run.name + "_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    const std::string scenario = folder + "/" + SCENARIO_FILE;
    const std::string script = folder + "/" + run.script;
    WriteFile(scenario, run.scenario);
    std::string workingFolder = EXAMPLES_FOLDER;
    if (!run.scriptText.empty()) {
        WriteFile(script, run.scriptText);
        workingFolder = folder;
    }

    const ProcessRun result = RunConsole(run.script, workingFolder, scenario, run.typed);
    std::remove(script.c_str());
    std::remove(scenario.c_str());
    rmdir(folder.c_str());

    EXPECT_TRUE(result.exited) << "the run did not end; output so far:\n" << result.output;
    EXPECT_EQ(result.exitStatus, run.exitStatus);
    EXPECT_TRUE(Matches(run.transcript, result.output));
    EXPECT_EQ(result.errors, Replace(run.errors, SCENARIO_PLACE, scenario));
}

INSTANTIATE_TEST_SUITE_P(EmulatedDevice, Transcript, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<TranscriptCase>& info) { return info.param.name; });

// `make demo`'s run: the default scenario with the simulated card's sample script.
TEST(DemoScenario, RunsTheSampleScriptAndTheWatchToItsEnd) {
    const ProcessRun result = RunConsole("examples/sim-card.txt", PROJECT_FOLDER, "scenarios/demo.txt", "0\nn\n");
    const std::string expected = START + "Reader 0: " + Q30U + "\n" + Connect(Q30U, "T1", T1_ATR) +
                                 Replace(SIM_CARD_EXCHANGES, "Opening sim-card.txt", "Opening examples/sim-card.txt") +
                                 FirstState(PRESENT, T1_ATR) + StatusChange(PRESENT, EMPTY) +
                                 StatusChange(EMPTY, PRESENT) + T1_ATR + TIMED_OUT + RELEASE;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(Matches(expected, result.output));
    EXPECT_EQ(result.errors, "");
}

}  // namespace
