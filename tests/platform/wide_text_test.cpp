// Wide text: length, conversion to single-byte text, bounded formatting.
#include <gtest/gtest.h>

#include <string>

#include "strsafe.h"

namespace {

// Checks the wide-text functions a driver uses: wcslen, WideCharToMultiByte and StringCchPrintfW.
// The tests work on small local buffers and compare the returned count or result code, the text
// left behind and, for conversion failures, the last error. They share no state, so their order is
// free.
TEST(WideText, LengthCountsUpToTheTerminator) {
    EXPECT_EQ(wcslen(u"SCR1:"), 5u);
    EXPECT_EQ(wcslen(u""), 0u);
    // A null pointer counts as empty text here, which the standard C function does not promise.
    EXPECT_EQ(wcslen(static_cast<const WCHAR*>(nullptr)), 0u);
}

TEST(WideText, ConversionToSingleByteText) {
    char out[8];
    BOOL usedDefault = FALSE;

    // The filler makes visible which bytes the call wrote and which it left alone.
    std::fill(out, out + sizeof(out), 'x');
    // Length -1 means the source runs to its terminator, which is converted and counted too: 5
    // letters and 1 terminator give 6.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"Orvan", -1, out, sizeof(out), nullptr, &usedDefault), 6)
        << "with the terminator";
    EXPECT_STREQ(out, "Orvan");
    EXPECT_FALSE(usedDefault);

    std::fill(out, out + sizeof(out), 'x');
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"Orvan", 3, out, sizeof(out), nullptr, nullptr), 3);
    EXPECT_EQ(std::string(out, 4), "Orvx") << "a counted source has no terminator";

    // Each of the two characters outside ASCII becomes one '?', so the result is A, ?, ?, B and
    // the terminator, 5 bytes, and the flag reports the substitution.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"A\u00e9\u20acB", -1, out, sizeof(out), nullptr, &usedDefault), 5);
    EXPECT_STREQ(out, "A??B");
    EXPECT_TRUE(usedDefault);

    // A destination size of 0 only asks for the space needed, 10 digits and the terminator, and
    // the destination may then be null.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"0123456789", -1, nullptr, 0, nullptr, nullptr), 11) << "size asked";

    std::fill(out, out + sizeof(out), 'x');
    // Cleared first so that an error left by an earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"0123456789", -1, out, sizeof(out), nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(out[0], 'x') << "nothing written when it does not fit";

    struct Bad {
        LPCWSTR source;
        int sourceLength;
        char* destination;
        int destinationLength;
    };
    // Each row breaks one argument: null source, source length 0, a negative length other than -1,
    // null destination with a nonzero size, negative destination size.
    for (const Bad& bad : {Bad{nullptr, -1, out, 8}, Bad{u"A", 0, out, 8}, Bad{u"A", -2, out, 8},
                           Bad{u"A", -1, nullptr, 8}, Bad{u"A", -1, out, -1}}) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, bad.source, bad.sourceLength, bad.destination,
                                      bad.destinationLength, nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(WideText, BoundedFormatting) {
    WCHAR buffer[256];
    struct Case {
        HRESULT result;
        std::u16string text;
    };
    // Copies the buffer as terminated text after every call, failed ones included. The buffer is
    // not initialized, so these cases rely on the call leaving a terminator even when it refuses
    // the format.
    auto format = [&buffer](size_t capacity, auto... arguments) {
        HRESULT result = StringCchPrintfW(buffer, capacity, arguments...);
        return Case{result, buffer};
    };
    auto expect = [](const Case& got, HRESULT result, const std::u16string& text) {
        EXPECT_EQ(got.result, result);
        EXPECT_EQ(got.text, text);
    };
    // The reader names of the one-slot, contactless and SAM slots.
    expect(format(256, u"%s %s %c", u"VX30U Smart Card Reader", u" ", u' '), S_OK, u"VX30U Smart Card Reader    ");
    expect(format(256, u"%s %s %c", u"P", u"PICC", u' '), S_OK, u"P PICC  ");
    expect(format(256, u"%s %s %c", u"P", u"SAM", u'1'), S_OK, u"P SAM 1");
    expect(format(256, u"SCR%u:", 12u), S_OK, u"SCR12:");
    // The width covers the sign: -42 in five places is padded with two blanks by %5d, while %05d
    // puts the zeros after the minus, giving -0042.
    expect(format(256, u"%02u|%5d|%05d|%x|%X|%%", 7u, -42, -42, 0xBEEFu, 0xBEEFu), S_OK,
           u"07|  -42|-0042|beef|BEEF|%");
    expect(format(256, u"%s", static_cast<const WCHAR*>(nullptr)), S_OK, u"(null)");
    // Cut to the capacity, terminator included.
    expect(format(6, u"%s %s", u"ABC", u"DEF"), STRSAFE_E_INSUFFICIENT_BUFFER, u"ABC D");
    // The terminator takes the single place, so no letter remains.
    expect(format(1, u"A"), STRSAFE_E_INSUFFICIENT_BUFFER, u"");
    // Conversions it does not know, and a format that ends inside one.
    expect(format(256, u"%ls", u"A"), STRSAFE_E_INVALID_PARAMETER, u"");
    // The text before the unfinished conversion is dropped as well: the result is empty, not abc.
    expect(format(256, u"abc%"), STRSAFE_E_INVALID_PARAMETER, u"");
    // These two bypass the helper, which would read the buffer afterwards: with capacity 0 or a
    // null destination there is no place in it for a terminator.
    EXPECT_EQ(StringCchPrintfW(buffer, 0, u"A"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfW(nullptr, 8, u"A"), STRSAFE_E_INVALID_PARAMETER);
}

}  // namespace
