// The in-memory registry: keys, values with their type and exact bytes, deletes, and the handles.
#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "platform_test.h"

namespace {

// The caller owns the returned handle and closes it. A failed create is recorded as a test failure
// here, but the calling test goes on.
HKEY CreateKey(LPCWSTR path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, disposition), ERROR_SUCCESS);
    return key;
}

TEST(Registry, ValuesKeepTypeAndExactBytes) {
    HKEY key = CreateKey(u"Tests\\Values");
    // The zeros at the start and the end show that the given size decides how much is stored, not
    // a terminator.
    const BYTE binary[] = {0x00, 0xFF, 0x10, 0x00};
    const DWORD number = 0x11223344;
    const std::vector<BYTE> text = TextBytes(u"SCR");
    ASSERT_EQ(RegSetValueEx(key, u"Binary", 0, REG_BINARY, binary, sizeof(binary)), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Text", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // A null name writes the key's default value, which is read back below under the empty name.
    ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
    // Null data is accepted with size 0, as for "Empty" above, but not with a size that promises
    // four bytes.
    EXPECT_EQ(RegSetValueEx(key, u"Bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);

    struct Case {
        LPCWSTR name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    const std::vector<Case> cases = {
        {u"binary", REG_BINARY, {0x00, 0xFF, 0x10, 0x00}},
        {u"NUMBER", REG_DWORD, {0x44, 0x33, 0x22, 0x11}},
        {u"Text", REG_SZ, {'S', 0, 'C', 0, 'R', 0, 0, 0}},
        {u"Empty", REG_BINARY, {}},
        {u"", REG_DWORD, {0x44, 0x33, 0x22, 0x11}},
    };
    // The path and some of the names are spelled in another case than they were written in, so
    // each read also checks that lookups ignore case.
    for (const Case& c : cases) {
        DWORD type = REG_NONE;
        EXPECT_EQ(ReadValue(u"TESTS\\values", c.name, &type), c.bytes) << "value " << c.name[0];
        EXPECT_EQ(type, c.type);
    }

    // A later write replaces type and bytes whole.
    key = CreateKey(u"Tests\\Values");
    // Two bytes under REG_DWORD are taken as they are. The type does not set the length, and
    // nothing of the four earlier bytes may remain.
    ASSERT_EQ(RegSetValueEx(key, u"Binary", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 2), ERROR_SUCCESS);
    RegCloseKey(key);
    DWORD type = REG_NONE;
    EXPECT_EQ(ReadValue(u"Tests\\Values", u"Binary", &type), (std::vector<BYTE>{0x44, 0x33}));
    EXPECT_EQ(type, REG_DWORD);
}

TEST(Registry, QueryReportsSizesAndLeavesSmallBuffersAlone) {
    HKEY key = CreateKey(u"Tests\\Query");
    const BYTE bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetValueEx(key, u"Eight", 0, REG_BINARY, bytes, sizeof(bytes)), ERROR_SUCCESS);

    DWORD size = 0;
    DWORD type = REG_NONE;
    // Without a data buffer the call only reports the size and type, so a size of 0 on entry is no
    // error.
    EXPECT_EQ(RegQueryValueEx(key, u"Eight", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_BINARY);

    BYTE small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // The size goes both ways: the buffer's 4 bytes on entry, the value's 8 on return, even when
    // the call fails.
    size = sizeof(small);
    EXPECT_EQ(RegQueryValueEx(key, u"Eight", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(small[0], 0xAA) << "a buffer too small stays as it was";

    BYTE large[16] = {};
    size = sizeof(large);
    EXPECT_EQ(RegQueryValueEx(key, u"Eight", nullptr, nullptr, large, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(large[7], 8);
    // The ninth byte keeps its zero, so no more than the value's own length was written.
    EXPECT_EQ(large[8], 0);

    EXPECT_EQ(RegQueryValueEx(key, u"Missing", nullptr, nullptr, large, &size), ERROR_FILE_NOT_FOUND);
    // With a buffer but no size the capacity is unknown, so the call must refuse.
    EXPECT_EQ(RegQueryValueEx(key, u"Eight", nullptr, nullptr, large, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST(Registry, KeysAreCreatedAlongThePathAndFoundWithoutRegardToCase) {
    DWORD disposition = 0;
    HKEY key = CreateKey(u"Tests\\Paths\\A\\B", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    // A backslash at either end and a different case still lead to the key made above, so nothing
    // new is created.
    key = CreateKey(u"\\tests\\PATHS\\a\\b\\", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);

    EXPECT_EQ(platform_test::RegistrySubKeys(u"Tests\\Paths"), std::vector<std::u16string>{u"A"});

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Tests\\Paths", 0, KEY_READ, &parent), ERROR_SUCCESS);
    HKEY child = nullptr;
    EXPECT_EQ(RegOpenKeyEx(parent, u"a\\B", 0, KEY_READ, &child), ERROR_SUCCESS);
    RegCloseKey(child);
    // Everything but the last name exists; opening must not create the rest, as RegCreateKeyEx
    // would.
    EXPECT_EQ(RegOpenKeyEx(parent, u"A\\C", 0, KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    RegCloseKey(parent);

    // One character over the longest key name, 255.
    const std::u16string tooLong(256, u'x');
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, tooLong.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST(Registry, DeleteRemovesTheWholeSubtreeAndItsOpenHandles) {
    RegCloseKey(CreateKey(u"Tests\\Delete\\Child\\Grandchild"));
    HKEY child = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Tests\\Delete\\Child\\Grandchild", 0, 0, &child), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"tests\\delete"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(u"Tests\\Delete"));
    EXPECT_FALSE(KeyExists(u"Tests\\Delete\\Child\\Grandchild"));
    // The delete ends at the named key and leaves its parent.
    EXPECT_TRUE(KeyExists(u"Tests"));

    const DWORD value = 1;
    // A handle to a deleted key is still a known handle, so the error is not ERROR_INVALID_HANDLE,
    // and the caller still has to close it.
    EXPECT_EQ(RegSetValueEx(child, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);

    // Re-created, the key starts empty.
    RegCloseKey(CreateKey(u"Tests\\Delete\\Child"));
    // Grandchild would show up here if the old subtree had come back with the name.
    EXPECT_TRUE(platform_test::RegistrySubKeys(u"Tests\\Delete\\Child").empty());

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Tests\\Delete\\Missing"), ERROR_FILE_NOT_FOUND);
    // An empty path would mean the root key itself.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
}

TEST(Registry, HandlesAreCheckedAndCounted) {
    // Counts are compared with this starting value, since other tests in the process may have keys
    // open.
    const long before = platform_test::OpenRegistryKeys();
    HKEY key = CreateKey(u"Tests\\Handles");
    EXPECT_EQ(platform_test::OpenRegistryKeys(), before + 1);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(platform_test::OpenRegistryKeys(), before);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "closed twice";

    HKEY bogus = reinterpret_cast<HKEY>(uintptr_t{0x1234});
    HKEY result = nullptr;
    EXPECT_EQ(RegOpenKeyEx(bogus, u"X", 0, 0, &result), ERROR_INVALID_HANDLE);
    // The size is null as well, but the handle error is the one expected; with a good handle, a
    // missing result pointer gives ERROR_INVALID_PARAMETER below.
    EXPECT_EQ(RegQueryValueEx(nullptr, u"X", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Tests", 0, 0, nullptr), ERROR_INVALID_PARAMETER);
    // The predefined root can be closed without an error although it was not opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

}  // namespace
