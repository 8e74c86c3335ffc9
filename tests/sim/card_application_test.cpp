// The card's application: its commands and status words, whatever protocol carried them.
#include <gtest/gtest.h>

#include "card_application.h"
#include "card_support.h"

namespace {

struct Step {
    const char* what;
    const char* command;
    // The data, if any, and then the two status bytes; the whole answer is compared.
    const char* answer;
};

// One card, one session: each step sees the file selected and the data written before it.
TEST(CardApplication, CommandsAndStatusWords) {
    // File 0101 holds 32 bytes, which sets the limits tested. Offset 1E with Le 4 yields 2 bytes
    // and 62 82, offset 20 is the end and yields 62 82 alone, and offset 21 lies beyond it, 6B 00.
    // Writing 2 bytes at 1F would end at 33, so it gets 6A 84 and changes nothing. The FCP is 2 +
    // 11 = 13 bytes, hence 6C 0D for an Le of 5. Moving or removing a select or update row changes
    // what later rows see.
    const Step steps[] = {
        {"read before any select", "00 B0 00 00 04", "69 86"},
        {"select unknown file", "00 A4 00 0C 02 01 09", "6A 82"},
        {"select with Lc 1", "00 A4 00 0C 01 01", "67 00"},
        {"select by name (P1 04)", "00 A4 04 00 02 01 01", "6A 86"},
        {"select, P2 04", "00 A4 00 04 02 01 01", "6A 86"},
        {"select the master file", "00 A4 00 0C 02 3F 00", "90 00"},
        {"read a DF", "00 B0 00 00 04", "69 86"},
        {"select with FCP", "00 A4 00 00 02 01 01 00", "62 0B 80 02 00 20 82 01 01 83 02 01 01 90 00"},
        {"FCP longer than Le", "00 A4 00 00 02 01 01 05", "6C 0D"},
        {"select without Le: no FCP", "00 A4 00 00 02 01 01", "90 00"},
        {"read 4 at offset 2", "00 B0 00 02 04", "02 03 04 05 90 00"},
        {"read across the end", "00 B0 00 1E 04", "1E 1F 62 82"},
        {"read at the end", "00 B0 00 20 01", "62 82"},
        {"read beyond the end", "00 B0 00 21 01", "6B 00"},
        {"read without Le", "00 B0 00 00", "67 00"},
        {"read with data", "00 B0 00 00 01 00 04", "67 00"},
        {"read by short file id", "00 B0 81 00 01", "6A 86"},
        {"update at offset 30", "00 D6 00 1E 02 AA BB", "90 00"},
        {"read it back", "00 B0 00 1C 04", "1C 1D AA BB 90 00"},
        {"update across the end", "00 D6 00 1F 02 CC DD", "6A 84"},
        {"update beyond the end", "00 D6 00 21 01 CC", "6B 00"},
        {"update without data", "00 D6 00 00", "67 00"},
        {"the failed updates wrote nothing", "00 B0 00 1C 04", "1C 1D AA BB 90 00"},
        {"get response, nothing waits", "00 C0 00 00 02", "69 85"},
        {"get challenge, P1 01", "00 84 01 00 08", "6A 86"},
        {"get challenge without Le", "00 84 00 00", "67 00"},
        {"echo", "80 EE 00 00 03 01 02 03 00", "01 02 03 90 00"},
        {"echo without Le", "80 EE 00 00 03 01 02 03", "90 00"},
        {"echo, Le too short", "80 EE 00 00 03 01 02 03 02", "6C 03"},
        {"echo, P1 01", "80 EE 01 00 01 01 00", "6A 86"},
        {"unknown instruction", "00 12 00 00", "6D 00"},
        {"echo instruction in class 00", "00 EE 00 00 01 01 00", "6D 00"},
        {"select in class 80", "80 A4 00 0C 02 3F 00", "6D 00"},
        {"unknown class", "A0 A4 00 0C 02 3F 00", "6E 00"},
        {"three bytes", "00 A4 00", "67 00"},
        {"Lc longer than the data", "00 A4 00 0C 03 3F 00", "67 00"},
        {"select with an extended Le and no data", "00 A4 00 0C 00 00 00", "67 00"},
    };
    SimCardApplication application;
    for (const Step& step : steps) {
        EXPECT_EQ(application.Process(HexBytes(step.command)), HexBytes(step.answer)) << step.what;
    }
    // Looks into the stored file itself: offset 1E of the update is 30, where AA was written.
    EXPECT_EQ(application.File(kSimSmallFile)->at(30), 0xAA);
}

TEST(CardApplication, ExtendedCommandsCarryLongData) {
    SimCardApplication application;
    const std::vector<BYTE> data = CountingBytes(4096, 7);
    // Lc 10 00 is 4096, and Le 00 00 asks for up to 65536 bytes, so the echo fits.
    const std::vector<BYTE> echo = Concat(Concat(HexBytes("80 EE 00 00 00 10 00"), data), HexBytes("00 00"));
    EXPECT_EQ(application.Process(echo), Concat(data, HexBytes("90 00")));

    // 65535 is the largest length that a two-byte Lc can express; with its status the answer has
    // 65537 bytes.
    const std::vector<BYTE> longest = CountingBytes(65535);
    const std::vector<BYTE> longestEcho = Concat(Concat(HexBytes("80 EE 00 00 00 FF FF"), longest), HexBytes("00 00"));
    EXPECT_EQ(application.Process(longestEcho), Concat(longest, HexBytes("90 00")));
    // Lc 01 2C brings 300 bytes, but Le 01 00 allows only 256. The single length byte of 6Cxx
    // cannot express 300, so the answer is 67 00.
    const std::vector<BYTE> shortLe = Concat(Concat(HexBytes("80 EE 00 00 00 01 2C"), CountingBytes(300)), HexBytes("01 00"));
    EXPECT_EQ(application.Process(shortLe), HexBytes("67 00")) << "too long for a 6Cxx";

    // The reads below need this selection, so a failure here ends the test.
    ASSERT_EQ(application.Process(HexBytes("00 A4 00 0C 02 01 02")), HexBytes("90 00"));
    EXPECT_EQ(application.Process(HexBytes("00 B0 00 00 00 02 58")), Concat(CountingBytes(600), HexBytes("90 00")));
    // Offset 03 00 is 768, a multiple of 256, so the counting pattern starts again at 00 and
    // equals a fresh CountingBytes(256).
    EXPECT_EQ(application.Process(HexBytes("00 B0 03 00 00 00 00")), Concat(CountingBytes(256), HexBytes("62 82")))
        << "Le 0000 is 65536; 256 bytes remain after offset 768";
}

TEST(CardApplication, ChallengesDifferAndHaveTheLengthAsked) {
    SimCardApplication application;
    const std::vector<BYTE> first = application.Process(HexBytes("00 84 00 00 08"));
    const std::vector<BYTE> second = application.Process(HexBytes("00 84 00 00 08"));
    // Eight random bytes and the status. This must hold before the next line steps back two bytes
    // from the end.
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(HexBytes("90 00"), std::vector<BYTE>(first.end() - 2, first.end()));
    // Both answers end in the same 90 00 if they succeed, so a difference lies in the challenge
    // bytes.
    EXPECT_NE(first, second);
    EXPECT_EQ(application.Process(HexBytes("00 84 00 00 00")).size(), 258u) << "Le 00 asks for 256";
}

TEST(CardApplication, GetResponseHandsOutWhatWaitsInParts) {
    SimCardApplication application;
    // Of 300 bytes the first GET RESPONSE takes 256, and 61 2C reports the 44 left. Asking for 30
    // (48) is more than that, so 6C 2C names the right length and the bytes stay. The status given
    // to HoldResponse appears only with the last part.
    const std::vector<BYTE> waiting = CountingBytes(300, 1);
    application.HoldResponse(waiting, 0x9000);
    EXPECT_EQ(application.Process(HexBytes("00 C0 00 00 00")),
              Concat(std::vector<BYTE>(waiting.begin(), waiting.begin() + 256), HexBytes("61 2C")));
    EXPECT_EQ(application.Process(HexBytes("00 C0 00 00 30")), HexBytes("6C 2C")) << "more than waits: nothing taken";
    EXPECT_EQ(application.Process(HexBytes("00 C0 00 00 2C")),
              Concat(std::vector<BYTE>(waiting.begin() + 256, waiting.end()), HexBytes("90 00")));
    EXPECT_EQ(application.Process(HexBytes("00 C0 00 00 01")), HexBytes("69 85"));

    application.HoldResponse(HexBytes("01 02"), 0x9000);
    // The answer is ignored; the command runs only to come between HoldResponse and GET RESPONSE.
    application.Process(HexBytes("00 84 00 00 01"));
    EXPECT_EQ(application.Process(HexBytes("00 C0 00 00 02")), HexBytes("69 85")) << "another command drops it";
}

TEST(CardApplication, FilesOutliveTheSessionTheSelectionDoesNot) {
    SimCardApplication application;
    // The file is put straight into the application, then selected and changed by commands, so
    // both the file and its update are tested against the reset.
    application.PutFile(0x0200, HexBytes("0A 0B"));
    ASSERT_EQ(application.Process(HexBytes("00 A4 00 0C 02 02 00")), HexBytes("90 00"));
    ASSERT_EQ(application.Process(HexBytes("00 D6 00 01 01 CC")), HexBytes("90 00"));
    application.ResetSession();
    // 69 86 is the answer to a read with no file selected, which shows that the selection is gone.
    EXPECT_EQ(application.Process(HexBytes("00 B0 00 00 02")), HexBytes("69 86"));
    EXPECT_EQ(application.File(0x0200), HexBytes("0A CC"));
    // An id that was never stored gives an empty result, not an empty file.
    EXPECT_FALSE(application.File(0x0999));
}

}  // namespace
