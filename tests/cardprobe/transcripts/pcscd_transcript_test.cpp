// Whole cardprobe runs against a real pcscd with the virtual reader and card of
// tests/peer/pcsc-stack.sh: each case types its answers, may remove and insert the card while the
// tool watches the reader, and compares the console transcript.
//
// In an expected transcript "?" stands for any hexadecimal digit: the random bytes of GET CHALLENGE
// and pcsc-lite's event counter in the upper 16 bits of a reader state.
#include "child_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string STACK_SCRIPT = PCSC_STACK_SCRIPT;
const int RUN_DEADLINE_SECONDS = 60;
const int ENDED_BY_TEST = -1;  // the run is ended once its transcript is out: what follows is a 10 s wait

enum class Stack {
    NONE,         // no PC/SC call is expected
    CARD,         // pcscd with the virtual reader and the card in "Virtual PCD 00 00"
    NO_READER,    // pcscd with no reader at all
    UNREACHABLE,  // no pcscd where the tool looks for one
};

struct CardAction {
    std::string after;  // once this text has appeared `occurrence` times
    int occurrence;
    std::string command;  // of the stack script
};

struct TranscriptCase {
    const char* name;
    Stack stack;
    std::vector<std::string> arguments;
    std::string folder;  // working directory of the run
    std::string typed;
    std::vector<CardAction> actions;
    std::string transcript;
    int exitStatus;
};

const std::string ATR = "ATR:\n3B 95 13 81 01 80 73 FF 01 00 0B \n";
const std::string READERS =
    "APDU Test for Windows CE\n"
    "Establishing the context...\n"
    "Listing the readers...\n"
    "Reader 0: Virtual PCD 00 00\n"
    "Reader 1: Virtual PCD 00 01\n";
const std::string CARD_SESSION =
    "Select reader: Connecting to Virtual PCD 00 00...\n"
    "Active protocol T1\n"
    "Getting the card status...\n" +
    ATR + "Beginning the transaction...\n";
const std::string WATCH = "Please insert/remove the card within 10 seconds...\n";
const std::string FIRST_STATE_WITH_CARD = "Status Change: 0x00000000 -> 0x????0022\n" + ATR;
const std::string TIMED_OUT = "Error: SCardGetStatusChange failed with error 0x8010000a\nContinue (y/n)? ";
const std::string RELEASE = "Releasing the context...\n";

std::string Exchange(const std::string& command, const std::string& response, const std::string& expected,
                     bool matches) {
    return "Command:\n" + command + " \nResponse:\n" + response + " \nExpected:\n" + expected + " \n" +
           (matches ? "Compare OK\n" : "Error: unexpected response\n");
}

const TranscriptCase CASES[] = {
    {"ScriptMatches", Stack::CARD, {"select-and-challenge.txt"}, EXAMPLES_FOLDER, "0\n", {},
     READERS + CARD_SESSION + "Opening select-and-challenge.txt...\n" +
         Exchange("00 A4 00 0C 02 3F 00", "90 00", "90 00", true) +
         Exchange("00 84 00 00 08", "?? ?? ?? ?? ?? ?? ?? ?? 90 00", "XX XX XX XX XX XX XX XX 90 00", true) +
         Exchange("00 B0 00 00 08", "69 86", "69 86", true) +
         "Ending the transaction...\n" + WATCH + FIRST_STATE_WITH_CARD,
     ENDED_BY_TEST},
    {"SecondExampleMatches", Stack::CARD, {"pin-and-response.txt"}, EXAMPLES_FOLDER, "0\n", {},
     READERS + CARD_SESSION + "Opening pin-and-response.txt...\n" +
         Exchange("00 20 00 01 04 30 30 30 30", "63 ??", "63 XX", true) +
         Exchange("00 20 00 01 04 31 32 33 34", "90 00", "90 00", true) +
         Exchange("00 84 00 00", "61 08", "61 08", true) +
         Exchange("00 C0 00 00 08", "?? ?? ?? ?? ?? ?? ?? ?? 90 00", "XX XX XX XX XX XX XX XX 90 00", true) +
         Exchange("80 FF 00 00", "6D 00", "6D 00", true) +
         "Ending the transaction...\n" + WATCH + FIRST_STATE_WITH_CARD,
     ENDED_BY_TEST},
    {"ScriptMismatches", Stack::CARD, {"unexpected-responses.txt"}, FIXTURE_FOLDER, "0\n", {},
     READERS + CARD_SESSION + "Opening unexpected-responses.txt...\n" +
         Exchange("00 FF 00 00", "6D 00", "90 00", false) +
         Exchange("00 A4 00 0C 02 3F 00", "90 00", "90 00 XX", false) +
         "Ending the transaction...\n" + WATCH + FIRST_STATE_WITH_CARD,
     ENDED_BY_TEST},
    {"ScriptMissing", Stack::CARD, {"no-such-script.txt"}, FIXTURE_FOLDER, "0\n", {},
     READERS + CARD_SESSION + "Opening no-such-script.txt...\nError: file not found\n" + WATCH +
         FIRST_STATE_WITH_CARD,
     ENDED_BY_TEST},
    // Wrong choices are asked again; the second reader is always empty. The input ends at the
    // time-out question, which counts as "n".
    {"NoCardInReader", Stack::CARD, {"select-and-challenge.txt"}, EXAMPLES_FOLDER, "7\n-1\nword\n1\n", {},
     READERS + "Select reader: Select reader: Select reader: Select reader: Connecting to Virtual PCD 00 01...\n"
               "Error: SCardConnect failed with error 0x8010000c\n" +
         WATCH + "Status Change: 0x00000000 -> 0x????0012\n" + TIMED_OUT + "\n" + RELEASE,
     0},
    {"CardRemovedAndInsertedDuringTheWatch", Stack::CARD, {"comments-only.txt"}, FIXTURE_FOLDER, "0\ny\nn\n",
     {{"Status Change:", 1, "remove-card"}, {"Status Change:", 2, "insert-card"}},
     READERS + CARD_SESSION + "Opening comments-only.txt...\nEnding the transaction...\n" + WATCH +
         FIRST_STATE_WITH_CARD + "Status Change: 0x????0022 -> 0x????0012\n" +
         "Status Change: 0x????0012 -> 0x????0022\n" + ATR + TIMED_OUT + TIMED_OUT + RELEASE,
     0},
    {"InputEndsAtTheReaderChoice", Stack::CARD, {"select-and-challenge.txt"}, EXAMPLES_FOLDER, "", {},
     READERS + "Select reader: \n" + RELEASE, 0},
    {"NoReader", Stack::NO_READER, {"select-and-challenge.txt"}, EXAMPLES_FOLDER, "0\n", {},
     "APDU Test for Windows CE\nEstablishing the context...\nListing the readers...\n"
     "Error: reader not found\n" + RELEASE,
     0},
    {"NoPcscd", Stack::UNREACHABLE, {"select-and-challenge.txt"}, EXAMPLES_FOLDER, "0\n", {},
     "APDU Test for Windows CE\nEstablishing the context...\n"
     "Error: SCardEstablishContext failed with error 0x8010001d\n",
     1},
    {"NoScriptArgument", Stack::NONE, {}, EXAMPLES_FOLDER, "0\n", {},
     "APDU Test for Windows CE\nUsage: cardprobe <filename>\n", 1},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TranscriptCase& c, std::ostream* out) {
    *out << c.name;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool MatchesTranscript(const std::string& printed, const std::string& expected) {
    if (printed.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < expected.size(); i++) {
        bool same = printed[i] == expected[i] || (expected[i] == '?' && IsHexDigit(printed[i]));
        if (!same) {
            return false;
        }
    }
    return true;
}

// Brings the PC/SC stack into the state the case needs; false with the reason when it cannot.
bool PrepareStack(Stack stack, ProcessLaunch* launch, std::string* reason) {
    std::string command;
    if (stack == Stack::CARD) {
        command = "start";
    } else if (stack == Stack::NO_READER) {
        command = "start-empty";
    } else if (stack == Stack::UNREACHABLE) {
        launch->environment.push_back({"PCSCLITE_CSOCK_NAME", testing::TempDir() + "no-pcscd/pcscd.comm"});
        return true;
    } else {
        return true;
    }
    std::string output;
    if (RunShell(STACK_SCRIPT + " " + command, &output) != 0) {
        *reason = "the pcscd test stack is not available (" + STACK_SCRIPT + " " + command + "):\n" + output;
        return false;
    }
    return true;
}

class CardprobeRun : public testing::TestWithParam<TranscriptCase> {};

TEST_P(CardprobeRun, PrintsTheExpectedTranscript) {
    const TranscriptCase& c = GetParam();
    ProcessLaunch launch;
    std::string reason;
    // make test installs pcscd and the virtual reader and card: a stack that cannot be had fails.
    ASSERT_TRUE(PrepareStack(c.stack, &launch, &reason)) << reason;
    launch.command.push_back(CARDPROBE_PROGRAM);
    launch.command.insert(launch.command.end(), c.arguments.begin(), c.arguments.end());
    launch.workingDirectory = c.folder;
    launch.typed = c.typed;
    launch.deadlineSeconds = RUN_DEADLINE_SECONDS;
    for (const CardAction& action : c.actions) {
        launch.triggers.push_back({action.after, action.occurrence, [action] {
                                       std::string output;
                                       EXPECT_EQ(RunShell(STACK_SCRIPT + " " + action.command, &output), 0) << output;
                                   }});
    }
    if (c.exitStatus == ENDED_BY_TEST) {
        launch.enough = [&c](const std::string& printed) { return printed.size() >= c.transcript.size(); };
    }

    ProcessRun run = RunProcess(launch);

    EXPECT_FALSE(run.deadlinePassed);
    EXPECT_TRUE(MatchesTranscript(run.output, c.transcript))
        << "expected (? is any hex digit):\n" << c.transcript << "\n---- printed:\n" << run.output;
    if (c.exitStatus != ENDED_BY_TEST) {
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
    }
}

INSTANTIATE_TEST_SUITE_P(Pcscd, CardprobeRun, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<TranscriptCase>& info) { return info.param.name; });

}  // namespace
