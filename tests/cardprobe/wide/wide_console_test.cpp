// The wide console calls of the Unicode build on a host whose wchar_t is not 16 bits: wide text goes
// out and comes in as UTF-8 on the byte streams, so single-byte and wide prints share standard
// output without loss.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tchar_map.h"

namespace {

// Runs `print` with standard output captured and returns the bytes it wrote. The flush moves what
// stdio still buffers into the capture before it ends.
std::string Printed(const std::function<void()>& print) {
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(WideConsole, FormatsAsTheCRuntimeDoes) {
    struct Case {
        const char* what;
        std::function<void()> print;
        std::string expected;
    };
    // In UTF-8 the first of the two escaped characters takes two bytes (C3 A9) and the second
    // three (E2 82 AC).
    const WCHAR* name = u"Lecteur \u00e9 \u20ac";
    const Case cases[] = {
        {"wide string", [&] { _tprintf(TEXT("Reader %d: %" TSTR_FMT "\n"), 1, name); },
         "Reader 1: Lecteur \xC3\xA9 \xE2\x82\xAC\n"},
        {"single-byte string", [] { _tprintf(TEXT("%s|%5s|%-3s|"), "ab", "cd", "e"); }, "ab|   cd|e  |"},
        {"result code", [] { _tprintf(TEXT("0x%08lx"), 0x8010000AUL); }, "0x8010000a"},
        {"byte", [] { _tprintf(TEXT("%02X %02X\n"), 0x0Bu, 0xFFu); }, "0B FF\n"},
        {"negative and wide", [] { _tprintf(TEXT("%d %lld %zu %c%%"), -7, -8LL, static_cast<size_t>(9), 'x'); },
         "-7 -8 9 x%"},
        {"null wide string", [] { _tprintf(TEXT("%ls"), static_cast<const WCHAR*>(nullptr)); }, "(null)"},
        {"non-ASCII format text", [] { _tprintf(TEXT("\u00e9t\u00e9")); }, "\xC3\xA9t\xC3\xA9"},
        {"surrogate pair", [] { _tprintf(TEXT("%ls"), u"\U0001F600"); }, "\xF0\x9F\x98\x80"},
        {"lone surrogate", [] {
             // No low surrogate follows 0xD800, so U+FFFD (EF BF BD) is printed in its place and
             // the 'a' behind it survives. The expected literal is split before "a" because a hex
             // escape would otherwise take that letter as another digit.
             const WCHAR lone[] = {0xD800, u'a', 0};
             _tprintf(TEXT("%ls"), lone);
         },
         "\xEF\xBF\xBD" "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Printed(c.print), c.expected) << c.what;
    }
    EXPECT_EQ(_tprintf(TEXT("%q")), -1) << "an unknown conversion";
}

// In C a stream turned to wide orientation refuses byte output, so the text comes out complete and
// in order only if the wide prints leave the stream byte-oriented.
TEST(WideConsole, SingleByteAndWidePrintsShareStandardOutput) {
    EXPECT_EQ(Printed([] {
                  printf("APDU ");
                  _tprintf(TEXT("%" TSTR_FMT " "), u"\u00e9");
                  printf("Test\n");
                  _tprintf(TEXT("done\n"));
              }),
              "APDU \xC3\xA9 Test\ndone\n");
}

TEST(WideConsole, ReadsLinesAndCharactersFromUtf8) {
    char input[] = "12 ab\n\xC3\xA9x\n\xFFz";
    // The size leaves out the terminating null, which would otherwise be read as one more
    // character before the end.
    FILE* stream = fmemopen(input, sizeof input - 1, "r");
    ASSERT_NE(stream, nullptr);
    // Room for three characters and the terminator, so the first line arrives in two pieces: "12 "
    // and then "ab\n".
    TCHAR line[4];
    ASSERT_NE(_fgetts(line, 4, stream), nullptr);
    EXPECT_EQ(std::u16string(line), u"12 ") << "cut at the room given";
    ASSERT_NE(_fgetts(line, 4, stream), nullptr);
    EXPECT_EQ(std::u16string(line), u"ab\n");
    // The two bytes C3 A9 come back as one character, and the next line read goes on right behind
    // them.
    EXPECT_EQ(_fgettc(stream), 0xE9);
    ASSERT_NE(_fgetts(line, 4, stream), nullptr);
    EXPECT_EQ(std::u16string(line), u"x\n");
    // 0xFF cannot occur in UTF-8. Only that byte is used up, so the 'z' after it is still read.
    EXPECT_EQ(_fgettc(stream), 0xFFFD) << "a malformed byte";
    EXPECT_EQ(_fgettc(stream), u'z');
    EXPECT_EQ(_fgettc(stream), _TEOF);
    EXPECT_EQ(_fgetts(line, 4, stream), nullptr);
    fclose(stream);

    TCHAR* end = nullptr;
    EXPECT_EQ(_tcstol(TEXT("-42x"), &end, 10), -42);
    EXPECT_EQ(*end, u'x');
    const TCHAR* notNumber = TEXT("\u00e9");
    // Without any digits the result is 0 and `end` stays at the start, which tells this apart from
    // a parsed zero.
    EXPECT_EQ(_tcstol(notNumber, &end, 10), 0);
    EXPECT_EQ(end, notNumber);
    EXPECT_EQ(_tcslen(TEXT("abc")), 3u);
    const TCHAR* text = TEXT("abc");
    EXPECT_EQ(_tcschr(text, u'c'), text + 2);
    EXPECT_EQ(_tcschr(text, u'z'), nullptr);
}

}  // namespace
