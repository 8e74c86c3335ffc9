// Library loading: CE library names map to the platform's shared libraries; modules are counted,
// their entry runs on the first load and the last release, and lookups find only their own entries.
#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "platform_test.h"

namespace {

// The size check has to come first: for a text shorter than the ending the subtraction would wrap
// to a huge position, and compare would throw out_of_range.
bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

TEST(Loader, LibraryNamesMapToThePlatformLibraries) {
    TestDriverControl& driver = FreshTestDriver();  // holds one reference for the process
    HMODULE module = LoadLibrary(u"testdrv.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(EndsWith(platform_test::LibraryFile(module), "/drivers/testdrv.so"));
    // The aliases differ in case, extension and folder. Each successful load adds a reference even
    // though the handle is the same.
    for (LPCWSTR alias : {u"TESTDRV.DLL", u"testdrv", u"\\Windows\\TestDrv.dll", u"\\testdrv.DLL"}) {
        EXPECT_EQ(LoadLibrary(alias), module) << "every form names the one module";
    }
    // One reference from FreshTestDriver, one from the first load above and four from the aliases:
    // 1 + 1 + 4 = 6.
    EXPECT_EQ(platform_test::LibraryReferences(u"testdrv.dll"), 6);
    // Gives back the five loads made here, so the count ends at the one reference FreshTestDriver
    // holds.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(FreeLibrary(module));
    }
    EXPECT_TRUE(driver.CallsTo("DllMain").empty()) << "still loaded: no entry call";

    HMODULE winscard = LoadLibrary(u"WINSCARD.DLL");
    ASSERT_NE(winscard, nullptr);
    EXPECT_TRUE(EndsWith(platform_test::LibraryFile(winscard), "/lib/libwinscard.so"));
    EXPECT_NE(GetProcAddress(winscard, u"SCardIntroduceReaderW"), nullptr);
    EXPECT_NE(GetProcAddress(winscard, u"SCardForgetReaderW"), nullptr);
    EXPECT_TRUE(FreeLibrary(winscard));

    // An unknown name, an empty one, a path with nothing before the extension, a blank and a
    // non-ASCII letter all end in the same error. The last error is cleared each time so that a
    // code left by the previous round cannot pass the check.
    for (LPCWSTR missing : {u"q99zz.dll", u"", u"..\\.dll", u"a b.dll", u"x\u00e9.dll"}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(missing), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    EXPECT_EQ(LoadLibrary(nullptr), nullptr);
}

TEST(Loader, EntryRunsOnFirstLoadAndLastRelease) {
    // The test driver's control block lives in the library; a fresh process has not loaded it.
    TestDriverControl& driver = FreshTestDriver();
    // The two releases below reach zero only from this count, so the test stops here if another
    // reference is held.
    ASSERT_EQ(platform_test::LibraryReferences(kTestDriverLibrary), 1);

    // FreshTestDriver keeps one reference; drop it to see the whole cycle, then take it back.
    HMODULE module = LoadLibrary(kTestDriverLibrary);
    ASSERT_TRUE(FreeLibrary(module));
    // The first release undoes the load just above and this one drops FreshTestDriver's own
    // reference: 2, 1, 0.
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(platform_test::LibraryReferences(kTestDriverLibrary), 0);
    EXPECT_EQ(platform_test::LibraryFile(module), "") << "the handle is no module any more";
    EXPECT_EQ(GetProcAddress(module, u"SCR_Init"), nullptr);
    EXPECT_FALSE(FreeLibrary(module));

    // This load is not released: FreshTestDriver's static initializer runs once per process and
    // will not take its reference again.
    HMODULE again = LoadLibrary(kTestDriverLibrary);
    ASSERT_NE(again, nullptr);
    // The same control block is read across the unload, so it has to outlive the last release for
    // both entry calls to show up in one list.
    const std::vector<DriverCall> entries = driver.CallsTo("DllMain");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value, DLL_PROCESS_DETACH);
    EXPECT_EQ(entries[1].value, DLL_PROCESS_ATTACH);
}

TEST(Loader, LookupsFindOnlyTheLibrarysOwnEntries) {
    FreshTestDriver();
    HMODULE module = LoadLibrary(kTestDriverLibrary);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, u"SCR_IOControl"), nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, u"SCR_Read"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(module, u"malloc"), nullptr) << "an entry of a library it depends on";
    // An ordinal is a small number in place of a name pointer, so the lookup must recognise it
    // before reading any text through it.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCWSTR>(uintptr_t{1})), nullptr) << "an ordinal";
    EXPECT_EQ(GetProcAddress(module, u"SCR_\u00c9"), nullptr);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(uintptr_t{0x40}), u"SCR_Init"), nullptr);
    EXPECT_TRUE(DisableThreadLibraryCalls(module));
    EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
    FreeLibrary(module);
}

TEST(Loader, ATestCanMakeALoadFail) {
    FreshTestDriver();
    // The failure is set under one spelling and met under another, so both have to map to the same
    // library.
    platform_test::SetLibraryLoadFails(u"WINSCARD.DLL", true);
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(u"winscard"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(LoadLibrary(kTestDriverLibrary), nullptr) << "other libraries still load";
    platform_test::SetLibraryLoadFails(u"WINSCARD.DLL", false);
    // The refused load must leave nothing behind that keeps the library from loading in the same
    // process.
    HMODULE winscard = LoadLibrary(u"WINSCARD.DLL");
    EXPECT_NE(winscard, nullptr);
    FreeLibrary(winscard);
}

}  // namespace
