// Replaying scripts: which lines become commands and expected responses, what reaches the card,
// and what the console shows.
#include "fake_card.h"
#include "script_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The fake card only records these values and never interprets them; what matters is that they
// arrive unchanged.
const SCARDHANDLE CARD = 0x5EED;
const DWORD PROTOCOL = SCARD_PROTOCOL_T1;
const DWORD HEADER_LENGTH = 8;

// Gives each test an empty fakeCard and a script path of its own. The process id and test name in
// the path keep test programs running side by side from overwriting each other's scripts. A test
// that writes no script is fine too, as the result of the removal is ignored.
class ScriptReplay : public testing::Test {
protected:
    void SetUp() override {
        fakeCard = FakeCard();
        path = testing::TempDir() + "cardprobe_script_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    }
    void TearDown() override { remove(path.c_str()); }

    void WriteScript(const std::string& text) {
        // Binary mode keeps the line ends exactly as a case spells them, so "\r\n" and "\n"
        // scripts stay different on any platform.
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }

    // Replays the script and returns what it printed after its opening line.
    std::string Replay(const std::string& scriptPath, bool* opened = nullptr) {
        SCARD_IO_REQUEST header = {};
        header.dwProtocol = PROTOCOL;
        header.cbPciLength = HEADER_LENGTH;
        testing::internal::CaptureStdout();
        bool result = ReplayScript(scriptPath.c_str(), CARD, &header);
        std::string printed = testing::internal::GetCapturedStdout();
        if (opened != nullptr) {
            *opened = result;
        }
        // The opening line contains the path, which changes from run to run. It is checked and cut
        // off here so that the cases can hold fixed text.
        std::string opening = "Opening " + scriptPath + "...\n";
        EXPECT_EQ(printed.substr(0, opening.size()), opening);
        return printed.substr(opening.size());
    }

    std::vector<std::vector<BYTE>> SentApdus() const {
        std::vector<std::vector<BYTE>> apdus;
        for (const SentCommand& command : fakeCard.sent) {
            apdus.push_back(command.apdu);
        }
        return apdus;
    }

    std::string path;
};

// One script with the card's queued answers and what must follow from them. Where the queue is
// empty or runs out, the card answers 90 00, so a case lists answers only if it needs others.
struct ReplayCase {
    const char* name;
    std::string script;
    std::vector<FakeAnswer> answers;
    std::vector<std::vector<BYTE>> sent;
    std::string printed;  // after the opening line
};

// The cases fix how lines pair up. A command is sent only once its response line is found, so a
// trailing command never reaches the card. A failed transmit still uses up its response line,
// which is therefore not taken for the next command. A lone "7" is passed over where a command is
// due, but after a command it counts as a response of no bytes. In " ; select 00 A4 00 0C" the
// digits e, e, c, 0, 0, A, 4, 0, 0, 0, C pair into EE C0 0A 40 00, and the last C is dropped.
const ReplayCase REPLAY_CASES[] = {
    {"pair that matches",
     "00 A4 00 0C 02 3F 00\n90 00\n",
     {},
     {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}},
     "Command:\n00 A4 00 0C 02 3F 00 \nResponse:\n90 00 \nExpected:\n90 00 \nCompare OK\n"},
    {"response that differs",
     "00 A4 02 0C 02 12 34\r\n90 00\r\n",
     {{SCARD_S_SUCCESS, {0x6A, 0x82}, 0}},
     {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x12, 0x34}},
     "Command:\n00 A4 02 0C 02 12 34 \nResponse:\n6A 82 \nExpected:\n90 00 \nError: unexpected response\n"},
    {"only comments and blank lines",
     "; select the master file\n\n;00 A4 00 0C 02 3F 00\n   \n;90 00\n",
     {},
     {},
     ""},
    {"comment marker out of the first column",
     " ; select 00 A4 00 0C\n90 00\n",
     {},
     {{0xEE, 0xC0, 0x0A, 0x40, 0x00}},  // e, e and c of "select" are digits too
     "Command:\nEE C0 0A 40 00 \nResponse:\n90 00 \nExpected:\n90 00 \nCompare OK\n"},
    {"last command without a response",
     "00 84 00 00 08\nXX XX XX XX XX XX XX XX 90 00\n80 CA 9F 7F 00\n\n",
     {{SCARD_S_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}, 0}},
     {{0x00, 0x84, 0x00, 0x00, 0x08}},
     "Command:\n00 84 00 00 08 \nResponse:\n01 02 03 04 05 06 07 08 90 00 \n"
     "Expected:\nXX XX XX XX XX XX XX XX 90 00 \nCompare OK\n"},
    {"lines between a command and its response",
     "7\n00 B0 00 00 02\n\nno hint, nothing to run\n;90 00\n6A 82\n",
     {{SCARD_S_SUCCESS, {0x6A, 0x82}, 0}},
     {{0x00, 0xB0, 0x00, 0x00, 0x02}},
     "Command:\n00 B0 00 00 02 \nResponse:\n6A 82 \nExpected:\n6A 82 \nCompare OK\n"},
    {"single digit as the response",
     "00 B0 00 00 00\n7\n",
     {{SCARD_S_SUCCESS, {0x69, 0x86}, 0}},
     {{0x00, 0xB0, 0x00, 0x00, 0x00}},
     "Command:\n00 B0 00 00 00 \nResponse:\n69 86 \nExpected:\n\nError: unexpected response\n"},
    {"transmit that fails, then the next pair",
     "00 84 00 00 08\nXX XX XX XX XX XX XX XX 90 00\n80 FF 00 00\n6D 00\n",
     {{static_cast<LONG>(SCARD_W_REMOVED_CARD), {}, 0}, {SCARD_S_SUCCESS, {0x6D, 0x00}, 0}},
     {{0x00, 0x84, 0x00, 0x00, 0x08}, {0x80, 0xFF, 0x00, 0x00}},
     "Command:\n00 84 00 00 08 \nError: SCardTransmit failed with error 0x80100069\n"
     "Command:\n80 FF 00 00 \nResponse:\n6D 00 \nExpected:\n6D 00 \nCompare OK\n"},
    {"response of 18 bytes",
     "00 B0 00 00 10\n00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 62 82\n",
     {{SCARD_S_SUCCESS, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x62, 0x82}, 0}},
     {{0x00, 0xB0, 0x00, 0x00, 0x10}},
     "Command:\n00 B0 00 00 10 \n"
     "Response:\n00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n62 82 \n"
     "Expected:\n00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n62 82 \n"
     "Compare OK\n"},
    {"comment longer than one read",
     ";" + std::string(SCRIPT_LINE_CHARS - 2, 'z') + "00 B0 00 00 02\n90 00\n",
     {},
     {{0x00, 0xB0, 0x00, 0x00, 0x02}},  // the rest after 2047 characters is a line of its own
     "Command:\n00 B0 00 00 02 \nResponse:\n90 00 \nExpected:\n90 00 \nCompare OK\n"},
};

TEST_F(ScriptReplay, ReadsPairsSendsCommandsAndReports) {
    for (const ReplayCase& c : REPLAY_CASES) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the card is cleared here for each case;
        // otherwise commands and unused answers of one case would carry over into the next.
        fakeCard = FakeCard();
        fakeCard.answers.assign(c.answers.begin(), c.answers.end());
        WriteScript(c.script);
        bool opened = false;
        EXPECT_EQ(Replay(path, &opened), c.printed);
        EXPECT_TRUE(opened);
        EXPECT_EQ(SentApdus(), c.sent);
    }
}

// Both commands are answered 90 00, which matches neither expected line, so the second one is sent
// only because a mismatch does not end the replay.
TEST_F(ScriptReplay, SendsWithTheCallersHeaderAndAFullResponseBuffer) {
    WriteScript("00 84 00 00 08\nXX\n80 FF 00 00\n6D 00\n");
    Replay(path);
    ASSERT_EQ(fakeCard.sent.size(), 2u);
    for (const SentCommand& command : fakeCard.sent) {
        EXPECT_EQ(command.card, CARD);
        EXPECT_EQ(command.protocol, PROTOCOL);
        EXPECT_EQ(command.headerLength, HEADER_LENGTH);
        EXPECT_FALSE(command.receiveHeaderGiven);
        // The first call lowers the length to the 2 bytes it returned, so the second command shows
        // that the full capacity is set again before each transmit.
        EXPECT_EQ(command.receiveCapacity, APDU_BUFFER_BYTES);
    }
}

// The one byte too many is A5 among 5A bytes, so it would stand out if it were sent. At 600 bytes
// the line has 601 * 3 = 1803 characters, fewer than the 2047 of one read, so it is the byte limit
// that cuts the command and not the line length.
TEST_F(ScriptReplay, CutsACommandAtSixHundredBytes) {
    std::string line;
    for (size_t i = 0; i < APDU_BUFFER_BYTES + 1; i++) {
        line += i < APDU_BUFFER_BYTES ? "5A " : "A5 ";
    }
    WriteScript(line + "\n90 00\n");
    Replay(path);
    ASSERT_EQ(fakeCard.sent.size(), 1u);
    EXPECT_EQ(fakeCard.sent[0].apdu, std::vector<BYTE>(APDU_BUFFER_BYTES, 0x5A));
}

TEST_F(ScriptReplay, NeverShowsMoreThanTheResponseBufferHolds) {
    // A PC/SC layer that claims a longer response than the buffer it was given.
    fakeCard.answers.push_back({SCARD_S_SUCCESS, {0x90, 0x00}, 1000});
    WriteScript("00 84 00 00 08\n90 00\n");
    std::string printed = Replay(path);
    // 10 is the length of "Response:\n", so the dump starts right behind that heading and ends
    // before the next one.
    size_t from = printed.find("Response:\n") + 10;
    std::string dump = printed.substr(from, printed.find("Expected:\n") - from);
    size_t bytes = 0;
    for (char c : dump) {
        // Only digits are counted, two to a byte, which makes the count independent of how the
        // dump breaks its lines.
        bytes += (c == ' ' || c == '\n') ? 0 : 1;
    }
    EXPECT_EQ(bytes / 2, APDU_BUFFER_BYTES);
    // The cut response is still far longer than the two expected bytes, so the comparison must
    // fail although the card's real bytes were 90 00.
    EXPECT_NE(printed.find("Error: unexpected response\n"), std::string::npos);
}

// The flag starts as true, so only the replay's own result can make it false.
TEST_F(ScriptReplay, ReportsAMissingFile) {
    bool opened = true;
    EXPECT_EQ(Replay(path + ".missing", &opened), "Error: file not found\n");
    EXPECT_FALSE(opened);
    EXPECT_TRUE(fakeCard.sent.empty());
}

// The result tells whether the file could be opened, not whether it could be read, so here it must
// turn true even though no command is sent.
TEST_F(ScriptReplay, ReportsAReadErrorAndStillCountsTheFileAsOpened) {
    // A folder opens for reading but every read of it fails.
    bool opened = false;
    EXPECT_EQ(Replay(testing::TempDir(), &opened), "Error: cannot load card command from file\n");
    EXPECT_TRUE(opened);
    EXPECT_TRUE(fakeCard.sent.empty());
}

}  // namespace
