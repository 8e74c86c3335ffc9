// The PC/SC library's reader-name calls, reached as a driver reaches them: by loading
// "WINSCARD.DLL" and looking the entries up by name.
#include <gtest/gtest.h>

#include "platform_test.h"

namespace {

// Tests the calls that introduce and forget PC/SC reader names, reached through function pointers
// with these two signatures. The fixture loads the library, looks up both entries and empties the
// list of names; each test then makes its calls and reads the outcome back through platform_test.
// The list outlives a single test, which is why the fixture clears it before every one.
typedef LONG (*IntroduceEntry)(ULONG_PTR context, LPCWSTR readerName, LPCWSTR deviceName);
typedef LONG (*ForgetEntry)(ULONG_PTR context, LPCWSTR readerName);

constexpr LONG kSuccess = 0;
// The failure codes have their top bit set and exceed the positive range of a 32-bit LONG, so they
// are written unsigned and cast to compare equal to what the entries return.
constexpr LONG kInvalidHandle = static_cast<LONG>(0x80100003u);
constexpr LONG kInvalidParameter = static_cast<LONG>(0x80100004u);
constexpr LONG kUnknownReader = static_cast<LONG>(0x80100009u);
constexpr LONG kDuplicateReader = static_cast<LONG>(0x8010001Bu);
constexpr LONG kNoService = static_cast<LONG>(0x8010001Du);

class ReaderNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = LoadLibrary(u"WINSCARD.DLL");
        ASSERT_NE(library_, nullptr);
        introduce_ = reinterpret_cast<IntroduceEntry>(GetProcAddress(library_, u"SCardIntroduceReaderW"));
        forget_ = reinterpret_cast<ForgetEntry>(GetProcAddress(library_, u"SCardForgetReaderW"));
        ASSERT_NE(introduce_, nullptr);
        ASSERT_NE(forget_, nullptr);
        // Forgets whatever an earlier test introduced; a leftover name would upset the list
        // comparisons or turn an introduction into a duplicate.
        for (const platform_test::IntroducedReader& reader : platform_test::IntroducedReaders()) {
            forget_(0, reader.readerName.c_str());
        }
    }
    void TearDown() override { FreeLibrary(library_); }

    // Joins each name and its device with @, so comparing one list checks names, devices and order
    // together.
    static std::vector<std::u16string> Names() {
        std::vector<std::u16string> names;
        for (const platform_test::IntroducedReader& reader : platform_test::IntroducedReaders()) {
            names.push_back(reader.readerName + u"@" + reader.deviceName);
        }
        return names;
    }

    // The two entries below point into this library and may be called only while it is loaded,
    // between SetUp and TearDown.
    HMODULE library_ = nullptr;
    IntroduceEntry introduce_ = nullptr;
    ForgetEntry forget_ = nullptr;
};

TEST_F(ReaderNamesTest, NamesAreKeptInOrderWithTheirDevices) {
    EXPECT_EQ(introduce_(0, u"VX30U Smart Card Reader    ", u"SCR1:"), kSuccess);
    EXPECT_EQ(introduce_(0, u"P SAM 1", u"SCR2:"), kSuccess);
    EXPECT_EQ(introduce_(0, u"P PICC  ", u"SCR3:"), kSuccess);
    // The trailing blanks belong to the name and must survive: "P PICC  " comes back with both of
    // them.
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"VX30U Smart Card Reader    @SCR1:", u"P SAM 1@SCR2:",
                                                    u"P PICC  @SCR3:"}));

    EXPECT_EQ(forget_(0, u"p sam 1"), kSuccess) << "names compare without regard to case";
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"VX30U Smart Card Reader    @SCR1:", u"P PICC  @SCR3:"}));
    EXPECT_EQ(introduce_(0, u"P SAM 1", u"SCR2:"), kSuccess);
    EXPECT_EQ(Names().back(), u"P SAM 1@SCR2:") << "introduced again, it goes last";
}

TEST_F(ReaderNamesTest, RefusedCallsChangeNothing) {
    ASSERT_EQ(introduce_(0, u"Reader", u"SCR1:"), kSuccess);
    struct Case {
        LONG result;
        LONG expected;
    };
    // The calls run while this list is being built, from top to bottom, with Reader already
    // introduced; the loop below only compares results. The first row differs from Reader in case
    // alone and still counts as a duplicate. Context 0 is accepted, while 7 is refused as a handle
    // by both entries.
    const std::vector<Case> cases = {
        {introduce_(0, u"READER", u"SCR2:"), kDuplicateReader},
        {introduce_(7, u"Other", u"SCR2:"), kInvalidHandle},
        {introduce_(0, u"", u"SCR2:"), kInvalidParameter},
        {introduce_(0, nullptr, u"SCR2:"), kInvalidParameter},
        {introduce_(0, u"Other", nullptr), kInvalidParameter},
        {forget_(0, u"Other"), kUnknownReader},
        {forget_(7, u"Reader"), kInvalidHandle},
        {forget_(0, nullptr), kInvalidParameter},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].result, cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"Reader@SCR1:"});

    // The refusal stays in force until it is switched off, so it is lifted right after the one
    // call that needs it; otherwise later introductions would fail too.
    platform_test::RefuseReaderIntroductions(true);
    EXPECT_EQ(introduce_(0, u"Other", u"SCR2:"), kNoService);
    platform_test::RefuseReaderIntroductions(false);
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"Reader@SCR1:"});

    const std::vector<platform_test::ReaderRegistration> log = platform_test::ReaderRegistrationLog();
    ASSERT_FALSE(log.empty());
    // The log also holds refused calls. This flag tells an introduction from a forget, not success
    // from failure: it is true here although the result is kNoService and Other never reached the
    // list.
    EXPECT_TRUE(log.back().introduced);
    EXPECT_EQ(log.back().readerName, u"Other");
    EXPECT_EQ(log.back().result, kNoService);
}

}  // namespace
