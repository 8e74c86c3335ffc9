// Registry files (REGEDIT4, as Platform Builder merges them into an image): every value form read
// into the registry with its exact bytes, an export that reads back to the same keys, and
// malformed files refused whole with the file, the line and the reason.
#include <gtest/gtest.h>

#include <fstream>

#include "platform_fixture.h"
#include "platform_test.h"
#include "registry_file.h"

namespace {

using Bytes = std::vector<BYTE>;

// Binary mode keeps the line ends and odd bytes exactly as given. The stream is a temporary, so it
// is flushed and closed at the end of its statement, before the path is handed out. A second call
// with the same name replaces the file.
std::string WriteTemporary(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Every key of the registry (path and values), in tree order, for comparing two registries.
std::vector<std::string> RegistryLines() {
    std::vector<std::string> lines;
    // The empty path stands for the root. The list works as a stack, so the child pushed last is
    // visited first; equal trees give equal lists as long as subkeys are reported in the same
    // order.
    std::vector<std::u16string> pending = {u""};
    while (!pending.empty()) {
        const std::u16string path = pending.back();
        pending.pop_back();
        // Each UTF-16 unit is narrowed to one char, which suits the ASCII key names used here.
        // Only paths are gathered; the export test compares the values on its own.
        lines.push_back(std::string(path.begin(), path.end()));
        for (const std::u16string& child : platform_test::RegistrySubKeys(path.c_str())) {
            // A child of the root gets no leading backslash: "Drivers" first, then "Drivers\USB".
            pending.push_back(path.empty() ? child : path + u"\\" + child);
        }
    }
    return lines;
}

// The registry is shared by the whole process, so it is emptied on both sides of each test:
// before, so that keys of other tests cannot show up in an export, and after, so that imported
// keys do not reach them.
class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override { platform_test::ClearRegistry(); }
    void TearDown() override { platform_test::ClearRegistry(); }

    // Parses the whole text before applying any of it, so a text that fails to parse leaves the
    // registry alone. The assertion returns from this helper only, so a test carries on after a
    // failed import and fails again at its own checks.
    void Import(const std::string& text) {
        const registry_file::FileParse parse = registry_file::ParseRegistryText(text, "t.reg");
        ASSERT_TRUE(parse.ok) << parse.message;
        registry_file::ApplyRegistryKeys(parse.keys);
    }
};

TEST_F(RegistryFile, EveryValueFormKeepsItsTypeAndBytes) {
    // The text mixes what one file may hold: a UTF-8 byte order mark, both kinds of line end, a
    // blank line, comments, a root name in lower case, lines continued by a backslash and a
    // section that is opened twice.
    Import(
        "\xEF\xBB\xBFREGEDIT4\r\n"
        "; the driver key\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\Q30U]\r\n"
        "\"Dll\"=\"q30u.dll\"\r\n"
        "\"Prefix\" = \"SCR\"   ; blanks around '=' and a comment after the value\r\n"
        "\n"
        "[hkey_local_machine\\Tests\\Forms]\n"
        "@=\"default\"\n"
        "\"Escapes\"=\"a\\\\b\\\"c\"\n"
        "\"Wide\"=\"\xC3\xA9\xE2\x82\xAC\"\n"
        "\"Number\"=dword:0000002A\n"
        "\"Short\"=dword:7\n"
        "\"Binary\"=hex:00,ff,10\n"
        "\"Empty\"=hex:\n"
        "\"Continued\"=hex:01,02,\\\n"
        "  03,04\n"
        "\"Names\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"
        "\"Strings\"=multi_sz:\"A\", \"B\",\\\n"
        "    \"\"\n"
        "\"Typed\"=hex(b):01,00,00,00,00,00,00,00\n"
        "[HKEY_LOCAL_MACHINE\\Tests\\Forms]\n"
        "\"Number\"=dword:ffffffff\n");

    struct Case {
        LPCWSTR key;
        LPCWSTR name;
        DWORD type;
        Bytes bytes;
    };
    // The two text lists differ on purpose. The hex(7) bytes are kept as given, 10 in all, while
    // multi_sz builds its own: "A" and "B" take 4 bytes each with their terminators, the empty
    // string 2 and the end of the list 2, making 12. Numbers are stored low byte first, so dword:7
    // becomes 07 00 00 00.
    const std::vector<Case> cases = {
        {u"Drivers\\USB\\Q30U", u"Dll", REG_SZ, TextBytes(u"q30u.dll")},
        {u"Drivers\\USB\\Q30U", u"Prefix", REG_SZ, TextBytes(u"SCR")},
        {u"Tests\\Forms", u"", REG_SZ, TextBytes(u"default")},
        {u"Tests\\Forms", u"Escapes", REG_SZ, TextBytes(u"a\\b\"c")},
        {u"Tests\\Forms", u"Wide", REG_SZ, TextBytes(u"\u00E9\u20AC")},
        {u"Tests\\Forms", u"Number", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},  // the later section wins
        {u"Tests\\Forms", u"Short", REG_DWORD, {0x07, 0x00, 0x00, 0x00}},
        {u"Tests\\Forms", u"Binary", REG_BINARY, {0x00, 0xFF, 0x10}},
        {u"Tests\\Forms", u"Empty", REG_BINARY, {}},
        {u"Tests\\Forms", u"Continued", REG_BINARY, {0x01, 0x02, 0x03, 0x04}},
        {u"Tests\\Forms", u"Names", REG_MULTI_SZ, {'A', 0, 0, 0, 'B', 0, 0, 0, 0, 0}},
        {u"Tests\\Forms", u"Strings", REG_MULTI_SZ, {'A', 0, 0, 0, 'B', 0, 0, 0, 0, 0, 0, 0}},
        {u"Tests\\Forms", u"Typed", 0xB, {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        DWORD type = REG_NONE;
        // The label is just the first character of the name. For the default value that is the
        // terminating zero, which is still inside the literal.
        EXPECT_EQ(ReadValue(c.key, c.name, &type), c.bytes) << std::string(c.name, c.name + 1);
        EXPECT_EQ(type, c.type) << std::string(c.name, c.name + 1);
    }
    // Two sections name this key, yet there must be one subkey: the second section adds to the
    // first.
    EXPECT_EQ(platform_test::RegistrySubKeys(u"Tests"), std::vector<std::u16string>{u"Forms"})
        << "a key keeps the name it was first written with";
}

TEST_F(RegistryFile, AnExportReadsBackAsTheSameKeys) {
    EXPECT_EQ(registry_file::ExportRegistryKeys(u""), "") << "an empty registry has nothing to write";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\Q30U", 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const Bytes dll = TextBytes(u"q30u.dll");
    // Holds quotes, backslashes and a non-ASCII letter, so the export has to escape the first two
    // and write the last as UTF-8 or as bytes for the value to survive.
    const Bytes quoted = TextBytes(u"say \"\\\\x\" \u00E9");
    // There is no terminator here. Written as a quoted string it would come back two bytes longer,
    // which is why the export is expected to use hex(1).
    const Bytes unterminated = {'A', 0, 'B', 0};
    // The reader accepts only escaped backslashes and quotes, so a line break needs another form.
    // No exact line is expected for it; the round trip alone covers it.
    const Bytes twoLines = TextBytes(u"a\nb");
    Bytes longBinary;
    // One hundred bytes at three characters each make about 300 characters, which forces continued
    // lines under the 80-character limit below. The cast wraps the values past 255: 37 * 7 = 259
    // becomes 3.
    for (int i = 0; i < 100; ++i) {
        longBinary.push_back(static_cast<BYTE>(i * 7));
    }
    const Bytes number = {0x2A, 0, 0, 0};
    // Three bytes typed as REG_DWORD cannot be written as dword: without changing their number, so
    // hex(4) is expected.
    const Bytes odd = {1, 2, 3};
    ASSERT_EQ(RegSetValueEx(key, u"Dll", 0, REG_SZ, dll.data(), DWORD(dll.size())), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_SZ, quoted.data(), DWORD(quoted.size())), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Cut", 0, REG_SZ, unterminated.data(), DWORD(unterminated.size())), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Lines", 0, REG_SZ, twoLines.data(), DWORD(twoLines.size())), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Long", 0, REG_BINARY, longBinary.data(), DWORD(longBinary.size())), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Number", 0, REG_DWORD, number.data(), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, u"Odd", 0, REG_DWORD, odd.data(), 3), ERROR_SUCCESS);
    RegCloseKey(key);
    // This key has neither values nor subkeys. No other line would imply it, so the export must
    // give it a section of its own.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\USB\\ClientDrivers\\Q30U", 0, nullptr, 0, 0, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    const std::string text = registry_file::ExportRegistryKeys(u"");
    for (const char* line : {"REGEDIT4\r\n", "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\Q30U]\r\n", "\"Dll\"=\"q30u.dll\"\r\n",
                             "\"Number\"=dword:0000002a\r\n", "[HKEY_LOCAL_MACHINE\\Drivers\\USB\\ClientDrivers\\Q30U]\r\n",
                             "\"Cut\"=hex(1):41,00,42,00\r\n", "\"Odd\"=hex(4):01,02,03\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The closing bracket is part of the search, so the longer paths that start the same way do
    // not match.
    EXPECT_EQ(text.find("[HKEY_LOCAL_MACHINE\\Drivers]"), std::string::npos) << "a key with only subkeys is implied";
    // The length leaves out the line end, and the next start steps over its two characters.
    for (size_t start = 0, end = 0; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    }

    const std::vector<std::string> keysBefore = RegistryLines();
    std::vector<std::pair<std::u16string, Bytes>> before;
    for (LPCWSTR name : {u"Dll", u"", u"Cut", u"Lines", u"Long", u"Number", u"Odd"}) {
        DWORD type = REG_NONE;
        const Bytes bytes = ReadValue(u"Drivers\\USB\\Q30U", name, &type);
        before.push_back({name, bytes});
        // The type rides along as one extra last byte, so a single comparison covers bytes and
        // type. The types stored here are all small enough for a byte.
        before.back().second.push_back(static_cast<BYTE>(type));
    }
    // Without this the old keys would still be there, and the comparison would pass even if the
    // import did nothing.
    platform_test::ClearRegistry();
    Import(text);
    EXPECT_EQ(RegistryLines(), keysBefore);
    for (const auto& value : before) {
        DWORD type = REG_NONE;
        Bytes bytes = ReadValue(u"Drivers\\USB\\Q30U", value.first.c_str(), &type);
        bytes.push_back(static_cast<BYTE>(type));
        EXPECT_EQ(bytes, value.second) << std::string(value.first.begin(), value.first.end());
    }
}

TEST_F(RegistryFile, AMalformedFileIsRefusedWholeWithItsLineAndReason) {
    // Line 4 of each file is the fault, and its last line; the key and value before it must not be
    // imported.
    const std::string good = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"Kept\"=\"no\"\n";
    // The reason is the message text after the path and line number.
    struct Case {
        std::string line;
        std::string reason;
    };
    // Several cases sit just past a limit: a name of 256 characters against 255, nine digits after
    // dword: against eight, and three bytes of hex(7) text where characters take two each.
    // HKEY_LOCAL_MACHINEX shows that the root has to match as a whole name, not as a beginning.
    const std::vector<Case> cases = {
        {"\"X\"=qword:1", "unknown value type 'qword'"},
        {"\"X\"=\"a\\nb\"", "bad escape '\\n' in a string (only \\\\ and \\\")"},
        {"\"X\"=\"abc", "unterminated string: no closing '\"'"},
        {"\"X\"=\"abc\\", "unterminated string: no closing '\"'"},
        {"\"X\"=hex:01,02,\\", "unterminated line: the file ends after '\\'"},
        {"[HKEY_LOCAL_MACHINE\\Bad", "unterminated key: no ']'"},
        {"[HKEY_CURRENT_USER\\Software]", "key 'HKEY_CURRENT_USER\\Software' is outside HKEY_LOCAL_MACHINE"},
        {"[HKEY_LOCAL_MACHINEX\\A]", "key 'HKEY_LOCAL_MACHINEX\\A' is outside HKEY_LOCAL_MACHINE"},
        {"[HKEY_LOCAL_MACHINE\\A\\\\B]", "key 'HKEY_LOCAL_MACHINE\\A\\\\B' has an empty name between '\\'"},
        {"[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]",
         "key 'HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "' has a name longer than 255 characters"},
        {"[HKEY_LOCAL_MACHINE\\A\tB]", "key 'HKEY_LOCAL_MACHINE\\A\tB' has a control character in a name"},
        {"[-HKEY_LOCAL_MACHINE\\Good]", "deleting a key ('[-...]') is not supported"},
        {"\"Kept\"=-", "deleting a value ('=-') is not supported"},
        {"\"X\"=hex:01,zz", "bad hex byte 'zz'"},
        {"\"X\"=hex:01,,02", "bad hex byte ','"},
        {"\"X\"=hex:01 02", "expected ',' between hex bytes"},
        {"\"X\"=hex:01,", "the hex bytes end with a ','"},
        {"\"X\"=hex(7):41,00,00", "text of type hex(7) needs whole UTF-16 characters (an even number of bytes)"},
        {"\"X\"=dword:123456789", "dword: needs 1 to 8 hexadecimal digits"},
        {"\"X\"=dword:", "dword: needs 1 to 8 hexadecimal digits"},
        {"\"X\"=multi_sz:\"a\",", "the strings end with a ','"},
        {"\"X\"=\"y\" z", "unexpected 'z' after the value"},
        {"\"X\"", "expected '=' after the value name"},
        {"\"X\"=", "the value has no data"},
        {"\"X\"=1234", "expected a string or a type: dword:, hex:, hex(n):, multi_sz:"},
        {"\"X\"=\"\xFF\"", "the line is not UTF-8 text (a registry file is REGEDIT4 text)"},
        {"Dll=q30u.dll", "expected a [key], a \"name\"=value or @=value line"},
        {"#include \"other.reg\"", "a preprocessor line: merge the file with Platform Builder's tools first"},
    };
    for (const Case& c : cases) {
        const std::string path = WriteTemporary("bad.reg", good + c.line + "\n");
        std::string message;
        EXPECT_FALSE(registry_file::ImportRegistryFile(path, &message)) << c.line;
        EXPECT_EQ(message, path + ":4: " + c.reason);
        // The good key stands before the fault, so an import that applied lines as it read them
        // would leave "Good" behind.
        EXPECT_TRUE(platform_test::RegistrySubKeys(u"").empty()) << "nothing of " << c.line << " is imported";
    }

    std::string message;
    const std::string valueFirst = WriteTemporary("first.reg", "REGEDIT4\n\"X\"=\"y\"\n" + good);
    EXPECT_FALSE(registry_file::ImportRegistryFile(valueFirst, &message));
    EXPECT_EQ(message, valueFirst + ":2: a value before the first [key]");
    // No line has been read when the file cannot be opened, so the message carries the path
    // without a line number.
    const std::string missing = ::testing::TempDir() + "no-such.reg";
    EXPECT_FALSE(registry_file::ImportRegistryFile(missing, &message));
    EXPECT_EQ(message, missing + ": cannot open the registry file");
    // On POSIX systems a folder can be opened for reading although reading it fails, so it needs a
    // check and a message of its own.
    EXPECT_FALSE(registry_file::ImportRegistryFile(::testing::TempDir(), &message));
    EXPECT_EQ(message, ::testing::TempDir() + ": cannot read the registry file: it is a folder");
    EXPECT_TRUE(platform_test::RegistrySubKeys(u"").empty());
}

}  // namespace
