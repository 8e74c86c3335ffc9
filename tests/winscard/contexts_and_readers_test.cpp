// Contexts, argument checks and the reader list.
#include "pcsc_fixture.h"

#include <cstring>
#include <functional>
#include <string>

extern "C" LONG SCardIntroduceReaderW(ULONG_PTR context, LPCWSTR readerName, LPCWSTR deviceName);
extern "C" LONG SCardForgetReaderW(ULONG_PTR context, LPCWSTR readerName);

namespace {

// A handle value the resource manager never gave out.
constexpr PCSC_LONG kNeverIssued = 0x7FFFFFF0;

// Names introduced as a driver introduces them, with devices that do not exist; forgotten at the end.
class IntroducedNames {
public:
    explicit IntroducedNames(std::vector<std::u16string> names) : names_(std::move(names)) {
        // Devices are numbered from SCR7:, so three names get SCR7:, SCR8: and SCR9:. The digit is
        // made by adding to '0', and a fourth name would get ':' instead of a digit. A second
        // object alive at the same time would start at SCR7: again.
        unsigned index = 7;
        for (const std::u16string& name : names_) {
            const std::u16string device = u"SCR" + std::u16string(1, static_cast<char16_t>(u'0' + index++)) + u":";
            EXPECT_EQ(SCardIntroduceReaderW(0, name.c_str(), device.c_str()), 0);
        }
    }
    // The names have to be gone before the fixture's TearDown, which expects no introduced reader.
    // An object local to the test body is destroyed in time, even when an ASSERT leaves the test
    // early.
    ~IntroducedNames() {
        for (const std::u16string& name : names_) {
            SCardForgetReaderW(0, name.c_str());
        }
    }

private:
    std::vector<std::u16string> names_;
};

class ContextsAndReaders : public PcscTest {};

TEST_F(ContextsAndReaders, BadArgumentsAndUnknownHandlesAreRefused) {
    const SCARDCONTEXT context = Establish();
    SCARDCONTEXT unused = 0;
    SCARDHANDLE card = 0;
    PCSC_DWORD value = 0;
    BYTE buffer[8] = {};
    // Zeroed, so its szReader is null: the record without a name for the wait cases below.
    SCARD_READERSTATE nameless;
    std::memset(&nameless, 0, sizeof nameless);
    struct Case {
        const char* call;
        PCSC_LONG result;
        PCSC_LONG expected;
    };
    // The calls run while this table is being built, from top to bottom, so all of them are done
    // before the loop compares the first result. They share value, card and buffer, which hold
    // whatever the earlier calls left there. Some rows also fix which check comes first. No reader
    // is plugged here, yet the direct and raw connects give SCARD_E_INVALID_VALUE and not
    // SCARD_E_UNKNOWN_READER. A missing command and disposition 4 are likewise reported ahead of
    // the unknown handle.
    const Case cases[] = {
        {"establish, no place", SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr),
         SCARD_E_INVALID_PARAMETER},
        {"establish, scope 7", SCardEstablishContext(7, nullptr, nullptr, &unused), SCARD_E_INVALID_VALUE},
        {"release, unknown", SCardReleaseContext(kNeverIssued), SCARD_E_INVALID_HANDLE},
        {"list, no length", SCardListReaders(context, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER},
        {"list, unknown", SCardListReaders(kNeverIssued, nullptr, nullptr, &value), SCARD_E_INVALID_HANDLE},
        {"connect, no name", SCardConnect(context, nullptr, SCARD_SHARE_SHARED, 3, &card, &value),
         SCARD_E_INVALID_PARAMETER},
        {"connect, direct", SCardConnect(context, kQ30uName, SCARD_SHARE_DIRECT, 3, &card, &value),
         SCARD_E_INVALID_VALUE},
        {"connect, raw only", SCardConnect(context, kQ30uName, SCARD_SHARE_SHARED, kPcscProtocolRaw, &card, &value),
         SCARD_E_INVALID_VALUE},
        {"connect, no such reader", SCardConnect(context, "No Such Reader", SCARD_SHARE_SHARED, 3, &card, &value),
         SCARD_E_UNKNOWN_READER},
        {"connect, unknown context", SCardConnect(kNeverIssued, kQ30uName, SCARD_SHARE_SHARED, 3, &card, &value),
         SCARD_E_INVALID_HANDLE},
        {"status, unknown", SCardStatus(kNeverIssued, nullptr, &value, nullptr, nullptr, nullptr, &value),
         SCARD_E_INVALID_HANDLE},
        {"transmit, unknown", SCardTransmit(kNeverIssued, &g_rgSCardT1Pci, buffer, 4, nullptr, buffer, &value),
         SCARD_E_INVALID_HANDLE},
        {"transmit, no command", SCardTransmit(kNeverIssued, &g_rgSCardT1Pci, nullptr, 4, nullptr, buffer, &value),
         SCARD_E_INVALID_PARAMETER},
        {"begin, unknown", SCardBeginTransaction(kNeverIssued), SCARD_E_INVALID_HANDLE},
        {"end, unknown", SCardEndTransaction(kNeverIssued, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE},
        {"end, disposition 4", SCardEndTransaction(kNeverIssued, 4), SCARD_E_INVALID_VALUE},
        {"disconnect, unknown", SCardDisconnect(kNeverIssued, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE},
        {"wait, no records", SCardGetStatusChange(context, 0, nullptr, 1), SCARD_E_INVALID_PARAMETER},
        {"wait, nameless record", SCardGetStatusChange(context, 0, &nameless, 1), SCARD_E_INVALID_VALUE},
        {"wait, unknown", SCardGetStatusChange(kNeverIssued, 0, &nameless, 0), SCARD_E_INVALID_HANDLE},
        {"cancel, unknown", SCardCancel(kNeverIssued), SCARD_E_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.call;
    }

    // None of the refused calls may have harmed the context they were given; only the release
    // makes it invalid.
    EXPECT_EQ(SCardIsValidContext(context), SCARD_S_SUCCESS);
    Release(context);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);
    // Called directly, because the fixture's Release expects success and has already struck the
    // context off its list.
    EXPECT_EQ(SCardReleaseContext(context), SCARD_E_INVALID_HANDLE) << "released twice";
}

TEST_F(ContextsAndReaders, ReadersAreListedInTheOrderDriversIntroducedThem) {
    const SCARDCONTEXT context = Establish();
    PCSC_DWORD length = 99;
    // An empty list is an error of its own and not a success with a length of 1 for the closing
    // null.
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);

    IntroducedNames names({u"Reader B", u"Reader A", u"Lecteur \u00e9"});
    // The length is given because the string would otherwise end at its first null. It is 9 + 9 +
    // 10 = 28 characters, the nulls included. The narrow list shows the accented letter as a
    // question mark.
    const std::string expected("Reader B\0Reader A\0Lecteur ?\0", 28);
    length = 0;
    ASSERT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    // 28 characters and the closing null make 29.
    EXPECT_EQ(length, expected.size() + 1) << "the names, each with its null, and the closing empty name";

    std::string list(length, 'x');
    // One character too few, 28 for a list of 29. The refusal must write the needed length back,
    // so that a caller can allocate and ask again.
    PCSC_DWORD shortLength = length - 1;
    EXPECT_EQ(SCardListReaders(context, nullptr, &list[0], &shortLength), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortLength, length);
    ASSERT_EQ(SCardListReaders(context, nullptr, &list[0], &length), SCARD_S_SUCCESS);
    // The buffer was filled with 'x', so a closing null that was not written would show here.
    EXPECT_EQ(list, expected + std::string(1, '\0'));

    // A name whose device cannot be opened is listed but unavailable.
    PCSC_DWORD protocol = 0;
    SCARDHANDLE card = 0;
    EXPECT_EQ(SCardConnect(context, "Reader A", SCARD_SHARE_SHARED, 3, &card, &protocol), SCARD_E_READER_UNAVAILABLE);
    // With SCARD_STATE_UNAWARE and a timeout of 0 the call reports the present state at once. The
    // wait itself succeeds; that the device cannot be opened shows only in the event state.
    const ReaderReport report = WaitForReader(context, "Reader A", SCARD_STATE_UNAWARE, 0);
    EXPECT_EQ(report.result, SCARD_S_SUCCESS);
    EXPECT_EQ(report.eventState, static_cast<PCSC_DWORD>(SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED));
}

// The W forms count in 16-bit characters and keep the names as the drivers introduced them.
TEST_F(ContextsAndReaders, WideListsKeepTheIntroducedNames) {
    const SCARDCONTEXT context = Establish();
    IntroducedNames names({u"Reader B", u"Lecteur \u00e9"});
    // 9 characters for the first name with its null, 10 for the second and 1 for the closing null
    // make 20. The length the call returns is compared with this count of characters, not with the
    // 40 bytes they take.
    const std::u16string expected(u"Reader B\0Lecteur \u00e9\0\0", 20);
    PCSC_DWORD length = 0;
    ASSERT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, expected.size());
    std::u16string list(length, u'x');
    PCSC_DWORD shortLength = length - 1;
    EXPECT_EQ(SCardListReadersW(context, nullptr, &list[0], &shortLength), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortLength, length);
    ASSERT_EQ(SCardListReadersW(context, nullptr, &list[0], &length), SCARD_S_SUCCESS);
    EXPECT_EQ(list, expected);

    SCARD_READERSTATEW state;
    std::memset(&state, 0, sizeof state);
    // The wide call must match the accented letter itself, without a detour through the narrow
    // form.
    state.szReader = u"Lecteur \u00e9";
    EXPECT_EQ(SCardGetStatusChangeW(context, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, static_cast<PCSC_DWORD>(SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED))
        << "found by its wide name";
    // The narrow spelling of the same reader is not a name for it in the wide call. The question
    // mark is compared as an ordinary character, so the reader is unknown.
    state.szReader = u"Lecteur ?";
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    EXPECT_EQ(SCardGetStatusChangeW(context, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, static_cast<PCSC_DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));
}

// SCardListReaders and SCardListReaderGroups in both widths: the size query, a list the call
// allocates (released with SCardFreeMemory), and the refusals.
TEST_F(ContextsAndReaders, ListsAndGroupsInBothWidths) {
    const SCARDCONTEXT context = Establish();
    IntroducedNames names({u"Reader B", u"Reader A"});
    // 9 + 9 + 1 = 19 characters, and for the groups below 20 + 2 = 22. Both widths are checked
    // against the same narrow text, as all names here are ASCII.
    const std::string readers("Reader B\0Reader A\0\0", 19);
    const std::string groups("SCard$DefaultReaders\0\0", 22);
    using Lister = std::function<PCSC_LONG(SCARDCONTEXT, void*, PCSC_DWORD*)>;
    struct Case {
        const char* what;
        // The buffer is a void pointer because a caller passes either null or, with
        // SCARD_AUTOALLOCATE, the address of a pointer, which the lambda casts to the type its
        // function declares.
        Lister list;
        std::string expected;
        // Bytes per character, used to step through the allocated list.
        size_t width;
    };
    const Case cases[] = {
        {"readers A", [](SCARDCONTEXT c, void* b, PCSC_DWORD* l) { return SCardListReadersA(c, nullptr, static_cast<char*>(b), l); },
         readers, 1},
        {"readers W", [](SCARDCONTEXT c, void* b, PCSC_DWORD* l) { return SCardListReadersW(c, nullptr, static_cast<WCHAR*>(b), l); },
         readers, 2},
        {"groups A", [](SCARDCONTEXT c, void* b, PCSC_DWORD* l) { return SCardListReaderGroupsA(c, static_cast<char*>(b), l); },
         groups, 1},
        {"groups W", [](SCARDCONTEXT c, void* b, PCSC_DWORD* l) { return SCardListReaderGroupsW(c, static_cast<WCHAR*>(b), l); },
         groups, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PCSC_DWORD length = 0;
        ASSERT_EQ(c.list(context, nullptr, &length), SCARD_S_SUCCESS);
        EXPECT_EQ(length, c.expected.size());

        void* allocated = nullptr;
        // SCARD_AUTOALLOCATE goes in through the length, and the call replaces it with the number
        // of characters. It therefore has to be set again before each such call.
        length = SCARD_AUTOALLOCATE;
        ASSERT_EQ(c.list(context, &allocated, &length), SCARD_S_SUCCESS);
        ASSERT_NE(allocated, nullptr);
        EXPECT_EQ(length, c.expected.size());
        std::string narrowed;
        for (PCSC_DWORD i = 0; i < length; i++) {
            // The index counts characters, so it is scaled by the width: character 3 of a wide
            // list starts at byte 6.
            const BYTE* at = static_cast<const BYTE*>(allocated) + i * c.width;
            narrowed.push_back(static_cast<char>(c.width == 1 ? at[0] : at[0] | at[1] << 8));
        }
        EXPECT_EQ(narrowed, c.expected);
        EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_S_SUCCESS);

        length = 0;
        // Context 0 is accepted for a list, while the made-up handle further down is refused: zero
        // means no context, not a bad one.
        EXPECT_EQ(c.list(0, nullptr, &length), SCARD_S_SUCCESS) << "a query not directed at a context";
        EXPECT_EQ(length, c.expected.size());

        length = SCARD_AUTOALLOCATE;
        // A null buffer is a size query when the length is 0, but an error together with
        // SCARD_AUTOALLOCATE, since the call would have nowhere to put the address.
        EXPECT_EQ(c.list(context, nullptr, &length), SCARD_E_INVALID_PARAMETER) << "no place for the address";
        EXPECT_EQ(c.list(context, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
        length = 0;
        EXPECT_EQ(c.list(kNeverIssued, nullptr, &length), SCARD_E_INVALID_HANDLE);
    }
    // A handle that was once valid is a different case from one never issued, and both must be
    // refused.
    const SCARDCONTEXT released = Establish();
    Release(released);
    PCSC_DWORD length = 0;
    EXPECT_EQ(SCardListReaderGroupsA(released, nullptr, &length), SCARD_E_INVALID_HANDLE) << "released context";
    EXPECT_EQ(SCardListReadersW(released, nullptr, nullptr, &length), SCARD_E_INVALID_HANDLE) << "released context";
}

// Every reader of the platform is in SCard$DefaultReaders and in SCard$AllReaders; group names
// compare without regard to case, and a list that names only other groups finds no reader.
TEST_F(ContextsAndReaders, ReaderListHoldsTheReadersOfTheNamedGroupsOnly) {
    const SCARDCONTEXT context = Establish();
    IntroducedNames names({u"Reader D"});
    // Each string carries its length so that the inner nulls survive: "Mine", its null and the
    // closing null are 6 characters. The last row holds the beginning of a real group name, which
    // must not match, because names are compared whole.
    const struct {
        std::string groups;  // a multi-string
        PCSC_LONG result;
    } cases[] = {
        {std::string("SCard$DefaultReaders\0\0", 22), SCARD_S_SUCCESS},
        {std::string("scard$allreaders\0\0", 18), SCARD_S_SUCCESS},
        {std::string("Mine\0SCard$DefaultReaders\0\0", 27), SCARD_S_SUCCESS},
        {std::string("Mine\0\0", 6), SCARD_E_NO_READERS_AVAILABLE},
        {std::string("Mine\0SCard$Default\0\0", 20), SCARD_E_NO_READERS_AVAILABLE},
    };
    for (const auto& c : cases) {
        // The trace stops at the first null, so the last three cases all show as "Mine".
        SCOPED_TRACE(c.groups.c_str());
        char list[64] = {};
        // Set anew in each round, because the call overwrites it with the length of the list.
        PCSC_DWORD length = sizeof list;
        ASSERT_EQ(SCardListReadersA(context, c.groups.data(), list, &length), c.result);
        if (c.result == SCARD_S_SUCCESS) {
            EXPECT_EQ(std::string(list, length), std::string("Reader D\0\0", 10));
        }
        // Copying character by character keeps the inner nulls and is enough for widening, as the
        // group names are ASCII.
        const std::u16string wide(c.groups.begin(), c.groups.end());
        length = 0;
        EXPECT_EQ(SCardListReadersW(context, wide.data(), nullptr, &length), c.result) << "wide";
    }
}

TEST_F(ContextsAndReaders, AForgottenNameLeavesTheList) {
    const SCARDCONTEXT context = Establish();
    {
        // The inner block ends the life of the name: its destructor forgets the reader before the
        // list is asked for again.
        IntroducedNames names({u"Reader C"});
        PCSC_DWORD length = 0;
        EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    }
    PCSC_DWORD length = 0;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
    const ReaderReport report = WaitForReader(context, "Reader C", SCARD_STATE_UNAWARE, 0);
    EXPECT_EQ(report.result, SCARD_S_SUCCESS);
    EXPECT_EQ(report.eventState, static_cast<PCSC_DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED));
    // The reported state goes back in as the current one. Nothing differs from it any more, so the
    // wait of 0 ends in a timeout instead of reporting the same state again.
    EXPECT_EQ(WaitForReader(context, "Reader C", report.eventState, 0).result, SCARD_E_TIMEOUT)
        << "an unknown reader stays unknown";
}

// Without an application nothing asks for the reader list, so nothing would release a forgotten
// reader that was set aside for release: a reader that was never opened leaves no record behind.
TEST_F(ContextsAndReaders, ReadersPluggedAgainAndAgainWithoutApplicationsLeaveNoRecords) {
    // Counts are compared with this starting value, so records that were there before the test do
    // not matter.
    const long before = platform_test::KeptReaderRecords();
    for (int plug = 0; plug < 50; ++plug) {
        // Destroyed at the end of each round, which forgets both readers. No context is
        // established anywhere in this test. If records stayed behind, 50 rounds would leave up to
        // 100 of them, and the check inside the loop would already fail in the second round.
        IntroducedNames names({u"Reader D", u"Reader E"});
        EXPECT_EQ(platform_test::KeptReaderRecords(), before + 2);
    }
    EXPECT_EQ(platform_test::KeptReaderRecords(), before);
}

}  // namespace
