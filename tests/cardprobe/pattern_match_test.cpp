// Expected-response patterns: exact bytes, XX wildcards, and the length of the response.
#include "script_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MatchCase {
    const char* pattern;
    std::vector<BYTE> received;
    int result;
    std::string printed;  // after the "Expected:" line: the pattern bytes, then one line end
};

TEST(MatchExpected, ComparesAndPrintsThePattern) {
    const MatchCase cases[] = {
        {"90 00", {0x90, 0x00}, 0, "90 00 \n"},
        {"90 00", {0x90, 0x01}, -1, "90 00 \n"},
        {"XX XX 90 00", {0x12, 0x34, 0x90, 0x00}, 0, "XX XX 90 00 \n"},
        {"XX XX 90 00", {0x12, 0x34, 0x6A, 0x82}, -1, "XX XX 90 00 \n"},
        {"xx 5X 90 00", {0xAB, 0xCD, 0x90, 0x00}, 0, "XX XX 90 00 \n"},
        {"X5", {0x05}, 0, "05 \n"},
        {"X5", {0x15}, -1, "05 \n"},
        {"7", {}, 0, "\n"},
        {"7", {0x90}, -1, "\n"},
        {"XX XX", {0x01, 0x02}, 0, "XX XX \n"},
        {"90 00 XX", {0x90, 0x00}, -1, "90 00 XX \n"},   // more pattern bytes than response bytes
        {"90 00 61", {0x90, 0x00}, -1, "90 00 61 \n"},   // every pattern byte is still shown
        {"90", {0x90, 0x00}, -1, "90 \n"},               // fewer
        {"9000", {0x90, 0x00}, 0, "90 00 \n"},
        {"90 0", {0x90}, 0, "90 \n"},                   // a last character without partner is dropped
        {"6a 82\r\n", {0x6A, 0x82}, 0, "6A 82 \n"},
        {"XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX", std::vector<BYTE>(16, 0x42), 0,
         "XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX\n\n"},  // a full line, then an empty one
    };
    for (const MatchCase& c : cases) {
        testing::internal::CaptureStdout();
        int result = MatchExpected(c.pattern, c.received.data(), c.received.size());
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << "pattern \"" << c.pattern << "\"";
        EXPECT_EQ(printed, "Expected:\n" + c.printed) << "pattern \"" << c.pattern << "\"";
    }
}

TEST(MatchExpected, PrintsLongPatternsInTheDumpLayout) {
    // 18 pattern bytes, wildcards closing the first line and opening the second.
    std::string pattern = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E XX XX 11";
    std::vector<BYTE> received(18);
    for (size_t i = 0; i < received.size(); i++) {
        received[i] = static_cast<BYTE>(i);
    }
    testing::internal::CaptureStdout();
    int result = MatchExpected(pattern.c_str(), received.data(), received.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Expected:\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E XX\nXX 11 \n");
    EXPECT_EQ(result, 0);
}

}  // namespace
