// The introduced reader names, in the order they were introduced, and a log of every
// introduction and withdrawal for tests.
#include "reader_names.h"

#include <algorithm>
#include <mutex>

#include "platform_test.h"
#include "reader_list_events.h"

namespace ceplatform {
namespace {

// Keeps one process-wide list of reader names with their devices, guarded by a single lock. An
// introduction or withdrawal is checked and applied under that lock, passed on through
// reader_list_events.h if it succeeded, and logged whatever its result. The test functions take
// the same lock and return copies, so what they return does not change afterwards.
constexpr ScardContext kNoContext = 0;

struct ReaderNames {
    std::mutex lock;
    std::vector<platform_test::IntroducedReader> readers;
    std::vector<platform_test::ReaderRegistration> log;
    bool refuseIntroductions = false;
};

// Allocated once and never deleted, so a driver thread still running at process exit finds the
// lock and lists intact.
ReaderNames& Names() {
    static ReaderNames* names = new ReaderNames;
    return *names;
}

bool IsText(LPCWSTR text) {
    return text != nullptr && text[0] != 0;
}

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Only the letters a to z are folded, so accented letters must match exactly. The size check comes
// first because std::equal reads as many characters from right as left has.
bool SameName(const std::u16string& left, const std::u16string& right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char16_t a, char16_t b) { return Upper(a) == Upper(b); });
}

std::vector<platform_test::IntroducedReader>::iterator FindLocked(ReaderNames& names, const std::u16string& reader) {
    return std::find_if(names.readers.begin(), names.readers.end(),
                        [&](const platform_test::IntroducedReader& entry) { return SameName(entry.readerName, reader); });
}

// The checks run in a fixed order that decides which error wins: while introductions are refused,
// a duplicate name gets kScardNoService, not kScardDuplicateReader.
LONG Introduce(ReaderNames& names, ScardContext context, LPCWSTR readerName, LPCWSTR deviceName) {
    if (context != kNoContext) {
        return kScardInvalidHandle;
    }
    if (!IsText(readerName) || !IsText(deviceName)) {
        return kScardInvalidParameter;
    }
    if (names.refuseIntroductions) {
        return kScardNoService;
    }
    // The pointer becomes a std::u16string here, which a null would break, so the IsText check has
    // to come first.
    if (FindLocked(names, readerName) != names.readers.end()) {
        return kScardDuplicateReader;
    }
    names.readers.push_back({readerName, deviceName});
    return kScardSuccess;
}

LONG Forget(ReaderNames& names, ScardContext context, LPCWSTR readerName) {
    if (context != kNoContext) {
        return kScardInvalidHandle;
    }
    if (!IsText(readerName)) {
        return kScardInvalidParameter;
    }
    auto found = FindLocked(names, readerName);
    if (found == names.readers.end()) {
        return kScardUnknownReader;
    }
    // Erasing closes the gap without reordering the rest; a name introduced again later goes to
    // the end.
    names.readers.erase(found);
    return kScardSuccess;
}

std::u16string TextOrEmpty(LPCWSTR text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

}  // namespace

LONG IntroduceReaderName(ScardContext context, LPCWSTR readerName, LPCWSTR deviceName) {
    ReaderNames& names = Names();
    std::lock_guard<std::mutex> held(names.lock);
    const LONG result = Introduce(names, context, readerName, deviceName);
    if (result == kScardSuccess) {
        // The lock is still held, so the receiver must not call back into these functions: the
        // mutex is not recursive.
        NoteReaderIntroduced(readerName, deviceName);  // in the order of the list
    }
    // Failed calls are logged too, and a null name may be the very reason for the failure, hence
    // TextOrEmpty.
    names.log.push_back({true, TextOrEmpty(readerName), TextOrEmpty(deviceName), result});
    return result;
}

LONG ForgetReaderName(ScardContext context, LPCWSTR readerName) {
    ReaderNames& names = Names();
    std::lock_guard<std::mutex> held(names.lock);
    const LONG result = Forget(names, context, readerName);
    if (result == kScardSuccess) {
        NoteReaderForgotten(readerName);
    }
    names.log.push_back({false, TextOrEmpty(readerName), std::u16string(), result});
    return result;
}

}  // namespace ceplatform

namespace platform_test {

std::vector<IntroducedReader> IntroducedReaders() {
    ceplatform::ReaderNames& names = ceplatform::Names();
    std::lock_guard<std::mutex> held(names.lock);
    return names.readers;
}

std::vector<ReaderRegistration> ReaderRegistrationLog() {
    ceplatform::ReaderNames& names = ceplatform::Names();
    std::lock_guard<std::mutex> held(names.lock);
    return names.log;
}

void ClearReaderRegistrationLog() {
    ceplatform::ReaderNames& names = ceplatform::Names();
    std::lock_guard<std::mutex> held(names.lock);
    names.log.clear();
    names.log.shrink_to_fit();
}

void RefuseReaderIntroductions(bool refuse) {
    ceplatform::ReaderNames& names = ceplatform::Names();
    std::lock_guard<std::mutex> held(names.lock);
    // Only later introductions are affected; listed names stay and can still be forgotten.
    names.refuseIntroductions = refuse;
}

}  // namespace platform_test
