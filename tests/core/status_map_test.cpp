#include <gtest/gtest.h>

#include "request.h"

namespace {

struct Translation {
    DWORD status;
    DWORD systemError;
};

// Every status the driver produces, and samples of the rest of the published correspondence,
// including the last entry of each table.
const Translation translations[] = {
    {0xC0000001, ERROR_GEN_FAILURE},
    {0xC000000D, ERROR_INVALID_PARAMETER},
    {0xC0000010, ERROR_INVALID_FUNCTION},
    {0xC0000014, ERROR_UNRECOGNIZED_MEDIA},
    {0xC0000016, ERROR_MORE_DATA},
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
    {0xC000009E, ERROR_NOT_READY},
    {0xC00000B5, ERROR_SEM_TIMEOUT},
    {0xC00000BB, ERROR_NOT_SUPPORTED},
    {0xC00000E5, ERROR_INTERNAL_ERROR},
    {0xC0000120, ERROR_OPERATION_ABORTED},
    {0xC0000178, ERROR_NO_MEDIA_IN_DRIVE},
    {0xC0000184, ERROR_BAD_COMMAND},
    {0xC0000186, ERROR_IO_DEVICE},
    {0x80000005, ERROR_MORE_DATA},
    {0xC0000002, ERROR_INVALID_FUNCTION},
    {0xC0000005, 998},
    {0xC0000008, ERROR_INVALID_HANDLE},
    {0x80000002, 998},
    {0xC00002C6, 4213},
    {0x80000025, 2402},
};

TEST(StatusToSystemError, TranslatesThroughTheTables) {
    for (const Translation& t : translations) {
        EXPECT_EQ(StatusToSystemError(static_cast<NTSTATUS>(t.status)), t.systemError)
            << std::hex << "status 0x" << t.status;
    }
}

// Outside both ranges, beyond a table, or an entry without translation: the status itself.
TEST(StatusToSystemError, ReturnsUntranslatedStatusesUnchanged) {
    const DWORD untranslated[] = {
        0x00000000, 0x00000103, 0x40000000, 0xC0000000, 0xC000000C, 0xC00002C7, 0xC000FFFF,
        0x80000000, 0x80000001, 0x80000026, 0x80000027, 0xC0010001, 0xC00001A0,
    };
    for (DWORD status : untranslated) {
        EXPECT_EQ(StatusToSystemError(static_cast<NTSTATUS>(status)), status)
            << std::hex << "status 0x" << status;
    }
}

// Counts the statuses of one range that have a translation; a lost or shifted row changes it.
int TranslatedIn(DWORD base, DWORD count) {
    int translated = 0;
    for (DWORD index = 0; index < count; ++index) {
        const DWORD status = base | index;
        translated += StatusToSystemError(static_cast<NTSTATUS>(status)) != status ? 1 : 0;
    }
    return translated;
}

TEST(StatusToSystemError, CoversThePublishedCorrespondence) {
    EXPECT_EQ(TranslatedIn(0xC0000000, 711), 474);
    EXPECT_EQ(TranslatedIn(0x80000000, 39), 24);
}

}  // namespace
