// The dump layout: 16 bytes to a line, a blank after every byte that does not end a line, then one
// extra line end.
#include "script_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each byte's value is its own index, so a skipped, repeated or misplaced byte shows up in the
// text.
std::string Dump(size_t count) {
    std::vector<BYTE> bytes(count);
    for (size_t i = 0; i < count; i++) {
        bytes[i] = static_cast<BYTE>(i);
    }
    testing::internal::CaptureStdout();
    DumpBytes(bytes.data(), count);
    return testing::internal::GetCapturedStdout();
}

const char LINE_OF_16[] = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n";

// The counts sit around the line boundary. At 15 the last byte still has its blank; at 16 a line
// end replaces the blank, and the extra line end then leaves an empty line. No bytes at all still
// print one line end.
TEST(DumpBytes, PrintsSixteenBytesToALineAndOneMoreLineEnd) {
    const struct {
        size_t count;
        std::string text;
    } cases[] = {
        {0, "\n"},
        {1, "00 \n"},
        {15, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E \n"},
        {16, std::string(LINE_OF_16) + "\n"},
        {17, std::string(LINE_OF_16) + "10 \n"},
        {18, std::string(LINE_OF_16) + "10 11 \n"},
        {32, std::string(LINE_OF_16) + "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Dump(c.count), c.text) << c.count << " bytes";
    }
}

// The table above has letters only in the low digit; these bytes have them in both.
TEST(DumpBytes, PrintsUpperCaseDigits) {
    const BYTE bytes[] = {0xAB, 0xCD, 0xEF};
    testing::internal::CaptureStdout();
    DumpBytes(bytes, sizeof bytes);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AB CD EF \n");
}

}  // namespace
