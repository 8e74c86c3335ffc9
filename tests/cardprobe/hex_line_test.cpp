// Command lines and the response-line test of the script reader.
#include "script_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<BYTE> Parse(const std::string& line, size_t capacity = APDU_BUFFER_BYTES) {
    std::vector<BYTE> bytes(capacity + 1, 0xEE);  // one guard byte past the capacity
    size_t stored = ParseHexLine(line.c_str(), bytes.data(), capacity);
    EXPECT_EQ(bytes[capacity], 0xEE) << "wrote past the capacity";
    bytes.resize(stored);
    return bytes;
}

struct ParseCase {
    const char* line;
    std::vector<BYTE> bytes;
};

TEST(ParseHexLine, TakesDigitsInPairsWhateverSeparatesThem) {
    const ParseCase cases[] = {
        {"00 A4 04 00", {0x00, 0xA4, 0x04, 0x00}},
        {"00A40400", {0x00, 0xA4, 0x04, 0x00}},
        {"00,a4,04,00", {0x00, 0xA4, 0x04, 0x00}},
        {"0 0A4 0400", {0x00, 0xA4, 0x04, 0x00}},
        {"0x00 0xA4", {0x00, 0x00, 0xA4}},  // each x separates; the 0 before it is a digit
        {"7", {}},
        {"00 A4 7", {0x00, 0xA4}},          // a last digit without partner is dropped
        {"", {}},
        {"\r\n", {}},
        {"XX xx ;:-+ ghij", {}},
        {"; comment 12", {0xCE, 0x12}},     // comments are the replay's business, not the parser's
        {"\xC3\xA9 9\xFF" "0 \x80" "00", {0x90, 0x00}},  // bytes above 127 are separators
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(Parse(c.line), c.bytes) << "line: \"" << c.line << "\"";
    }
}

TEST(ParseHexLine, StopsAtTheCapacity) {
    EXPECT_EQ(Parse("01 02 03 04", 3), (std::vector<BYTE>{0x01, 0x02, 0x03}));
    EXPECT_EQ(Parse("01 02 03", 0), std::vector<BYTE>{});

    std::string longLine;
    for (size_t i = 0; i < APDU_BUFFER_BYTES + 10; i++) {
        longLine += "5A ";
    }
    EXPECT_EQ(Parse(longLine), std::vector<BYTE>(APDU_BUFFER_BYTES, 0x5A));
}

TEST(CountPatternChars, CountsHexDigitsAndWildcards) {
    const struct {
        const char* line;
        size_t count;
    } cases[] = {
        {"90 00", 4},
        {"XX XX 90 00", 8},
        {"xx 5X 90 00", 8},
        {"X5", 2},
        {"7", 1},
        {"", 0},
        {"\r\n", 0},
        {"Only ppp; ! \xC3\xA9", 0},
        {"comment", 2},  // c and e are digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountPatternChars(c.line), c.count) << "line: \"" << c.line << "\"";
    }
}

}  // namespace
