/*
 * Sends requests through ReaderRequest to a RecordingReader and checks the status, the last error,
 * the output and which reader operations ran. A test puts card state, ATR and answers into the
 * reader, sends a request and then reads the recorded calls, which hold what the operation saw at
 * that moment. SetProtocolTest adds the clock and data rates that rate selection works from.
 * Several cases break two rules at once, so that the status tells which check comes first. Where a
 * loop reuses one reader, earlier calls stay recorded until they are cleared.
 */
#include <gtest/gtest.h>
#include <platform_test.h>

#include "atr.h"
#include "recording_reader.h"

namespace {

const DWORD T0 = SCARD_PROTOCOL_T0;
const DWORD T1 = SCARD_PROTOCOL_T1;
const DWORD RAW = SCARD_PROTOCOL_RAW;
const DWORD DEFAULT = SCARD_PROTOCOL_DEFAULT;

class RequestTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a context without lock or events.
    void SetUp() override { ASSERT_EQ(reader.setUpStatus, STATUS_SUCCESS); }
    // Returns a reference, so tests can set the state through it and also read what a request made
    // of it.
    DWORD& CardState() { return reader.context.readerCaps.cardState; }
    RecordingReader reader;
};

// ---- The request entry --------------------------------------------------------------------------

TEST_F(RequestTest, UnusableContextIsRefusedWithoutTouchingLastError) {
    // This value and the last error must both survive, since an unusable context is refused before
    // either is written.
    DWORD bytesReturned = 0xDEAD;
    SetLastError(LAST_ERROR_SENTINEL);
    EXPECT_EQ(ReaderRequest(nullptr, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, nullptr, 0, &bytesReturned),
              STATUS_INVALID_PARAMETER);
    // This context was set up with a good version, so the refusal shows that the version is
    // checked again on each request.
    for (DWORD version : {0xFFu, 0u}) {
        reader.context.version = version;
        EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(GetLastError(), LAST_ERROR_SENTINEL);
    EXPECT_EQ(bytesReturned, 0xDEADu);

    // The version is right, but without set-up there is no synchronisation block and so no lock a
    // request could take.
    ReaderContext notSetUp = {};
    notSetUp.version = READER_CONTEXT_VERSION;
    EXPECT_EQ(ReaderRequest(&notSetUp, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), LAST_ERROR_SENTINEL);
}

TEST_F(RequestTest, FailureBecomesTheLastErrorAndBytesReturnedStartsAtZero) {
    reader.Answer(Operation::eject, STATUS_IO_TIMEOUT);
    const Reply failed = reader.Request(IOCTL_SMARTCARD_EJECT);
    EXPECT_EQ(failed.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(failed.lastError, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // The recorder starts this at 0xDEADBEEF, so the 0 was written by the request even though it
    // failed.
    EXPECT_EQ(failed.bytesReturned, 0u);

    // A status without translation is passed on as it is.
    reader.Answer(Operation::eject, STATUS_PENDING);
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_EJECT).lastError, static_cast<DWORD>(STATUS_PENDING));

    reader.Answer(Operation::eject, STATUS_SUCCESS);
    const Reply succeeded = reader.Request(IOCTL_SMARTCARD_EJECT);
    EXPECT_EQ(succeeded.status, STATUS_SUCCESS);
    // Success leaves the last error as it was, so a caller has to go by the status and not by the
    // last error alone.
    EXPECT_EQ(succeeded.lastError, LAST_ERROR_SENTINEL);
    EXPECT_EQ(succeeded.bytesReturned, 0u);
}

TEST_F(RequestTest, FillsTheRequestFromTheCallersBuffers) {
    // A vendor code goes to the reader's operation without checks on its buffers, so the recorded
    // call shows the request record just as the entry filled it.
    const DWORD vendorCode = 0x3136B0;
    struct Case {
        std::vector<UCHAR> input;
        int outputSize;
        DWORD inputLength, minorCode, outputLength;
    };
    // The minor code is the first four input bytes read as little-endian, so 01 02 03 04 gives
    // 0x04030201. Two bytes are too few and give 0. In the last case the fifth byte counts towards
    // the length of 5 but not towards the minor code 0x00030110.
    const Case cases[] = {
        {{}, NO_BUFFER, 0, 0, 0},
        {{0x01, 0x02}, 0, 2, 0, 0},
        {{0x01, 0x02, 0x03, 0x04}, 16, 4, 0x04030201, 16},
        {{0x10, 0x01, 0x03, 0x00, 0xFF}, 1, 5, 0x00030110, 1},
    };
    for (const Case& c : cases) {
        reader.calls.clear();
        ASSERT_EQ(reader.Request(vendorCode, c.input, c.outputSize).status, STATUS_SUCCESS);
        ASSERT_EQ(reader.calls.size(), 1u);
        const IoRequest& seen = reader.calls[0].request;
        EXPECT_EQ(seen.ioControlCode, vendorCode);
        EXPECT_EQ(seen.inputLength, c.inputLength);
        EXPECT_EQ(seen.minorCode, c.minorCode);
        EXPECT_EQ(seen.outputLength, c.outputLength);
        // The buffers of the finished request are gone by now, so the recorded pointers are only
        // compared with null.
        EXPECT_EQ(seen.inputBuffer == nullptr, c.input.empty());
        EXPECT_EQ(seen.outputBuffer == nullptr, c.outputSize == NO_BUFFER);
        EXPECT_NE(seen.bytesReturned, nullptr);
    }
}

TEST_F(RequestTest, NoInputBufferMeansNoInputWhateverTheLength) {
    // Both lengths say 50, but without buffers they have to become 0, or an operation that trusts
    // the lengths would read or write through null. A null bytesReturned is allowed and reaches
    // the operation as null.
    ASSERT_EQ(ReaderRequest(&reader.context, 0x3136B0, nullptr, 50, nullptr, 50, nullptr), STATUS_SUCCESS);
    const IoRequest& seen = reader.calls.at(0).request;
    EXPECT_EQ(seen.inputLength, 0u);
    EXPECT_EQ(seen.outputLength, 0u);
    EXPECT_EQ(seen.minorCode, 0u);
    EXPECT_EQ(seen.bytesReturned, nullptr);
}

TEST_F(RequestTest, UnknownAndVendorCodes) {
    struct Case {
        DWORD code;
        bool vendor;
    };
    // The vendor cases have bit 0x2000 set and the others do not. Control codes carry the function
    // number from bit 2 upwards and vendor numbers start at 0x800, which gives 0x800 << 2 =
    // 0x2000. So 0x312000 holds the lowest vendor number, while 0xFFFFFFFF shows that the bits
    // around it do not matter.
    const Case cases[] = {
        {IOCTL_SMARTCARD_GET_LAST_ERROR, false},
        {0x310020, false},
        {0x310000, false},
        {0, false},
        {0x31003C | 0x10000, false},
        {0x3136B0, true},
        {0x312000, true},
        {0xFFFFFFFF, true},
    };
    for (const Case& c : cases) {
        reader.calls.clear();
        // A failure that the entry does not produce for unknown codes, so the status tells who
        // answered.
        reader.Answer(Operation::vendorRequest, STATUS_DEVICE_PROTOCOL_ERROR);
        const Reply reply = reader.Request(c.code, Dword(1), 32);
        EXPECT_EQ(reply.status, c.vendor ? STATUS_DEVICE_PROTOCOL_ERROR : STATUS_INVALID_DEVICE_REQUEST)
            << std::hex << c.code;
        EXPECT_EQ(reader.CallsOf(Operation::vendorRequest), c.vendor ? 1 : 0);
        EXPECT_EQ(reply.lastError, static_cast<DWORD>(c.vendor ? ERROR_IO_DEVICE : ERROR_INVALID_FUNCTION));
    }
    // Without the operation a vendor code is treated like an unknown one, unlike the optional
    // mechanics below, which report STATUS_NOT_SUPPORTED.
    reader.Remove(Operation::vendorRequest);
    EXPECT_EQ(reader.Request(0x3136B0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(RequestTest, OptionalMechanicsReachTheirOperation) {
    struct Case {
        DWORD code;
        Operation operation;
    };
    const Case cases[] = {{IOCTL_SMARTCARD_EJECT, Operation::eject},
                          {IOCTL_SMARTCARD_SWALLOW, Operation::swallow},
                          {IOCTL_SMARTCARD_CONFISCATE, Operation::confiscate}};
    for (const Case& c : cases) {
        // A failure chosen by the test proves that the status is the operation's own and is not
        // replaced on the way back.
        reader.Answer(c.operation, STATUS_DEVICE_POWER_FAILURE);
        EXPECT_EQ(reader.Request(c.code).status, STATUS_DEVICE_POWER_FAILURE);
        EXPECT_EQ(reader.CallsOf(c.operation), 1);
        // Removing has to come after the first request, because the recorder offers no way to put
        // an operation back.
        reader.Remove(c.operation);
        const Reply reply = reader.Request(c.code);
        EXPECT_EQ(reply.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(reply.lastError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
}

// ---- IOCTL_SMARTCARD_POWER ----------------------------------------------------------------------

TEST_F(RequestTest, PowerChecksStateThenClearsThenChecksTheOperation) {
    struct Case {
        DWORD cardState;
        DWORD operation;
        int outputSize;
        NTSTATUS expected;
        bool cleared;
    };
    // Status and cleared flag together fix the order of the checks. With no card, even the unknown
    // operation 3 gives the state error and the old data stays. With a card, the data is cleared
    // first, and only then do a short buffer or operation 3 fail. A reset needs 33 bytes of
    // output, so 33 passes and 32 does not, while power down needs none.
    const Case cases[] = {
        {SCARD_PRESENT, SCARD_POWER_DOWN, NO_BUFFER, STATUS_SUCCESS, true},
        {SCARD_SPECIFIC, SCARD_COLD_RESET, 33, STATUS_SUCCESS, true},
        {SCARD_NEGOTIABLE, SCARD_WARM_RESET, 64, STATUS_SUCCESS, true},
        {SCARD_PRESENT, SCARD_COLD_RESET, 32, STATUS_BUFFER_TOO_SMALL, true},
        {SCARD_PRESENT, SCARD_WARM_RESET, NO_BUFFER, STATUS_BUFFER_TOO_SMALL, true},
        {SCARD_PRESENT, 3, 64, STATUS_INVALID_DEVICE_REQUEST, true},
        {SCARD_ABSENT, SCARD_COLD_RESET, 64, STATUS_INVALID_DEVICE_STATE, false},
        {SCARD_ABSENT, 3, 64, STATUS_INVALID_DEVICE_STATE, false},
        {SCARD_UNKNOWN, SCARD_POWER_DOWN, 64, STATUS_INVALID_DEVICE_STATE, false},
    };
    for (const Case& c : cases) {
        reader.calls.clear();
        CardState() = c.cardState;
        // Stored anew for each case, since a case that clears leaves nothing for the next one to
        // lose.
        reader.StoreAtr({0x3B, 0x00});
        reader.context.cardCaps.activeProtocol = T0;
        reader.context.cardCaps.offeredProtocols = T0 | RAW;
        reader.context.cardCaps.ptsType = 1;
        const Reply reply = reader.Request(IOCTL_SMARTCARD_POWER, Dword(c.operation), c.outputSize);
        EXPECT_EQ(reply.status, c.expected) << "state " << c.cardState << " operation " << c.operation;
        EXPECT_EQ(reader.CallsOf(Operation::power), c.expected == STATUS_SUCCESS ? 1 : 0);
        // Comparing two truth values checks both directions: data that should go must be gone, and
        // data that should stay must still be there. The recorded power operation stores no new
        // ATR, so the length remains 0 after a success too.
        EXPECT_EQ(reader.context.cardCaps.atrLength == 0, c.cleared);
        EXPECT_EQ(reader.context.cardCaps.activeProtocol == 0, c.cleared);
        EXPECT_EQ(reader.context.cardCaps.offeredProtocols == RAW, c.cleared);
        EXPECT_EQ(reader.context.cardCaps.ptsType == 0, c.cleared);
    }
}

TEST_F(RequestTest, PowerWithoutOperationIsNotSupportedAndClearsNothing) {
    reader.Remove(Operation::power);
    CardState() = SCARD_SPECIFIC;
    reader.StoreAtr({0x3B, 0x00});
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 64).status,
              STATUS_NOT_SUPPORTED);
    // The missing operation is noticed before the clearing, so the two ATR bytes survive; a
    // refusal at a later check would have lost them.
    EXPECT_EQ(reader.context.cardCaps.atrLength, 2);
}

TEST_F(RequestTest, PowerPassesTheReadersResultOn) {
    CardState() = SCARD_PRESENT;
    // State and output size pass the checks of the power request, so this status can only come
    // from the operation.
    reader.Answer(Operation::power, STATUS_UNRECOGNIZED_MEDIA);
    const Reply reply = reader.Request(IOCTL_SMARTCARD_POWER, Dword(SCARD_COLD_RESET), 33);
    EXPECT_EQ(reply.status, STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(reply.lastError, static_cast<DWORD>(ERROR_UNRECOGNIZED_MEDIA));
    EXPECT_EQ(reader.calls.at(0).request.outputLength, 33u);
}

// ---- IOCTL_SMARTCARD_TRANSMIT -------------------------------------------------------------------

TEST_F(RequestTest, TransmitChecksInTheirOrder) {
    struct Case {
        const char* name;
        DWORD cardState;
        std::vector<UCHAR> input;
        int outputSize;
        NTSTATUS expected;
    };
    const std::vector<UCHAR> t1Apdu = TransmitInput(T1, {0x00, 0x84, 0x00, 0x00, 0x08});
    // The checks run in the order state, input length, protocol, output size, and a failing case
    // passes those before the one it names. Input and output each need at least the 8 header
    // bytes: 7 fail, while a bare header without an APDU is sent. The input of the first case has
    // 8 + 5 = 13 bytes.
    const Case cases[] = {
        {"sent", SCARD_SPECIFIC, t1Apdu, 266, STATUS_SUCCESS},
        {"header only", SCARD_SPECIFIC, TransmitInput(T1, {}), 8, STATUS_SUCCESS},
        {"negotiable", SCARD_NEGOTIABLE, t1Apdu, 266, STATUS_INVALID_DEVICE_STATE},
        {"state before input", SCARD_PRESENT, {0x02}, 266, STATUS_INVALID_DEVICE_STATE},
        {"7 bytes", SCARD_SPECIFIC, {0x02, 0, 0, 0, 8, 0, 0}, 266, STATUS_INVALID_PARAMETER},
        {"no input", SCARD_SPECIFIC, {}, 266, STATUS_INVALID_PARAMETER},
        {"other protocol", SCARD_SPECIFIC, TransmitInput(T0, {0x00, 0xB0, 0x00, 0x00, 0x02}), 266,
         STATUS_INVALID_DEVICE_STATE},
        {"protocol before output", SCARD_SPECIFIC, TransmitInput(RAW, {}), NO_BUFFER,
         STATUS_INVALID_DEVICE_STATE},
        {"output of 7", SCARD_SPECIFIC, t1Apdu, 7, STATUS_BUFFER_TOO_SMALL},
        {"no output", SCARD_SPECIFIC, t1Apdu, NO_BUFFER, STATUS_BUFFER_TOO_SMALL},
    };
    // Set by hand, as no protocol was negotiated here. The first field of the input header has to
    // match it.
    reader.context.cardCaps.activeProtocol = T1;
    for (const Case& c : cases) {
        reader.calls.clear();
        CardState() = c.cardState;
        // A marker for the send length: an accepted request sets it to 0 before the operation
        // runs, a refused one must leave the 99 alone.
        reader.context.sendLength = 99;
        const Reply reply = reader.Request(IOCTL_SMARTCARD_TRANSMIT, c.input, c.outputSize);
        EXPECT_EQ(reply.status, c.expected) << c.name;
        EXPECT_EQ(reader.CallsOf(Operation::transmit), c.expected == STATUS_SUCCESS ? 1 : 0) << c.name;
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(reader.calls[0].sendLength, 0u) << c.name;
        } else {
            EXPECT_EQ(reader.context.sendLength, 99u) << c.name;
            // A refused request writes no output, so the fill bytes are intact; without an output
            // buffer both sides are empty.
            EXPECT_EQ(reply.output, std::vector<UCHAR>(reply.output.size(), 0xEE)) << c.name;
        }
    }
    // State and input are wrong here as well, yet the missing operation decides, so it is checked
    // before the others.
    reader.Remove(Operation::transmit);
    CardState() = SCARD_UNKNOWN;
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_TRANSMIT).status, STATUS_NOT_SUPPORTED);
}

// ---- IOCTL_SMARTCARD_SET_PROTOCOL ---------------------------------------------------------------

class SetProtocolTest : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        ReaderCapabilities& caps = reader.context.readerCaps;
        // Clocks are in kHz. 4,000,000 / 372 gives 10752 bit/s, the rate for D = 1, and 32 times
        // the unrounded value gives the maximum of 344086.
        caps.defaultClock = 4000;
        caps.maxClock = 4000;
        caps.defaultDataRate = 10752;
        caps.maxDataRate = 344086;
        caps.dataRates = {builtInDataRates, BUILT_IN_DATA_RATE_COUNT};
    }
    // Four bytes are the least output the request accepts, so by default the size check is out of
    // the way.
    Reply SetProtocol(DWORD requested, int outputSize = 4) {
        return reader.Request(IOCTL_SMARTCARD_SET_PROTOCOL, Dword(requested), outputSize);
    }
};

// ATRs stored as the power request would leave them.
#define ATR_T0_SPECIFIC \
    { 0x3B, 0x00 }
// 0x80 announces TD1 and no historical bytes, and TD1 = 0x01 names T=1. A protocol other than T=0
// calls for a check byte, the XOR of all bytes after the first: 0x80 ^ 0x01 = 0x81.
#define ATR_T1_SPECIFIC \
    { 0x3B, 0x80, 0x01, 0x81 }
// 0x10 announces TA1 alone. Without a TD1 the card offers only T=0, and no check byte follows.
#define ATR_T0_NEGOTIABLE \
    { 0x3B, 0x10, 0x13 }  // TA1 = 0x13: Fi 372, D 4
// TD1 = 0x80 names T=0 and announces TD2, and TD2 = 0x01 names T=1. The check byte is 0x80 ^ 0x80
// ^ 0x01 = 0x01.
#define ATR_T0_T1 \
    { 0x3B, 0x80, 0x80, 0x01, 0x01 }
// The T=1 ATR from above with a last byte of 0x80 where the XOR gives 0x81.
#define ATR_BAD_CHECK_BYTE \
    { 0x3B, 0x80, 0x01, 0x80 }

TEST_F(SetProtocolTest, RefusalsBeforeTheAtrIsRead) {
    struct Case {
        const char* name;
        DWORD cardState;
        DWORD requested;
        int outputSize;
        bool withOperation;
        NTSTATUS expected;
    };
    // The first case lacks both room and operation and gets the size error, so the order is output
    // size, operation, card state.
    const Case cases[] = {
        {"room before operation", SCARD_NEGOTIABLE, T0, 3, false, STATUS_BUFFER_TOO_SMALL},
        {"no output", SCARD_NEGOTIABLE, T0, NO_BUFFER, true, STATUS_BUFFER_TOO_SMALL},
        {"no operation", SCARD_NEGOTIABLE, T0, 4, false, STATUS_NOT_SUPPORTED},
        {"absent", SCARD_ABSENT, T0, 4, true, STATUS_INVALID_DEVICE_STATE},
        {"unknown", SCARD_UNKNOWN, T0 | T1, 4, true, STATUS_INVALID_DEVICE_STATE},
    };
    for (const Case& c : cases) {
        // A reader of its own for each case, because a removed operation stays removed and the
        // last check needs card data that no request has touched.
        RecordingReader fresh;
        fresh.StoreAtr(ATR_T0_SPECIFIC);
        fresh.context.readerCaps.cardState = c.cardState;
        if (!c.withOperation) {
            fresh.Remove(Operation::setProtocol);
        }
        EXPECT_EQ(fresh.Request(IOCTL_SMARTCARD_SET_PROTOCOL, Dword(c.requested), c.outputSize).status,
                  c.expected)
            << c.name;
        EXPECT_TRUE(fresh.calls.empty()) << c.name;
        // Reading an ATR fills this field in, for example with T0 | T1 | RAW for a card that
        // offers both, so 0 shows that the request ended before that step.
        EXPECT_EQ(fresh.context.cardCaps.offeredProtocols, 0u) << c.name << ": ATR not read";
    }
}

TEST_F(SetProtocolTest, ProtocolAlreadyActiveSucceedsAtOnce) {
    reader.StoreAtr(ATR_T1_SPECIFIC);
    CardState() = SCARD_SPECIFIC;
    reader.context.cardCaps.activeProtocol = T1;
    // One of the requested protocols, T=1, is already active, so there is nothing to negotiate and
    // the reader is not asked.
    const Reply reply = SetProtocol(T0 | T1);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_TRUE(reader.calls.empty());
    // This shortcut writes no answer either: the count is 0 and the output keeps its fill bytes,
    // so a caller must not read a protocol from it.
    EXPECT_EQ(reply.bytesReturned, 0u);
    EXPECT_EQ(reply.output, std::vector<UCHAR>(4, 0xEE));
}

TEST_F(SetProtocolTest, NegotiatesWithTheCardsOwnRate) {
    reader.StoreAtr(ATR_T0_NEGOTIABLE);
    CardState() = SCARD_PRESENT;
    ASSERT_EQ(SetProtocol(T0 | T1).status, STATUS_SUCCESS);
    ASSERT_EQ(reader.CallsOf(Operation::setProtocol), 1);
    const OperationCall& call = reader.calls[0];
    EXPECT_EQ(call.request.minorCode, T0);  // T=1 is not offered
    // Recorded during the call: the request has moved the card from present to negotiable before
    // the reader's operation runs.
    EXPECT_EQ(call.cardState, SCARD_NEGOTIABLE);
    // 1 stands for the card's own rate; with the default bit in the request it is 0, as the next
    // test shows.
    EXPECT_EQ(call.ptsType, 1);
    // 4 * 4,000,000 / 372 = 43010.75, cut to 43010. That is below the reader's maximum of 344086,
    // so the card's rate can be used.
    EXPECT_EQ(call.ptsDataRate, 43010u);  // D = 4 at 4 MHz
}

TEST_F(SetProtocolTest, DefaultRateKeepsTheDefaultBit) {
    reader.StoreAtr(ATR_T0_T1);
    CardState() = SCARD_PRESENT;
    ASSERT_EQ(SetProtocol(T1 | RAW | DEFAULT).status, STATUS_SUCCESS);
    const OperationCall& call = reader.calls.at(0);
    EXPECT_EQ(call.operation, Operation::setProtocol);
    // Requested protocols are reduced to those on offer, as T0 | T1 became T0 in the test above.
    // The default bit has to survive that step although offeredProtocols does not contain it,
    // because it is not a protocol but a choice of rate.
    EXPECT_EQ(call.request.minorCode, T1 | RAW | DEFAULT);
    EXPECT_EQ(call.ptsType, 0);
    EXPECT_EQ(call.ptsDataRate, 10752u);
    EXPECT_EQ(reader.context.cardCaps.offeredProtocols, T0 | T1 | RAW);
}

TEST_F(SetProtocolTest, ProtocolNotOfferedFallsBackToNegotiable) {
    reader.StoreAtr(ATR_T1_SPECIFIC);
    CardState() = SCARD_SPECIFIC;
    reader.context.cardCaps.activeProtocol = T1;
    const Reply reply = SetProtocol(T0);
    EXPECT_EQ(reply.status, STATUS_NOT_SUPPORTED);
    // The refusal costs the card its earlier protocol: it drops from specific to negotiable with
    // none active, and a transmit is refused until a protocol has been set again.
    EXPECT_EQ(CardState(), SCARD_NEGOTIABLE);
    EXPECT_EQ(reader.context.cardCaps.activeProtocol, 0u);
    EXPECT_TRUE(reader.calls.empty());
    EXPECT_EQ(reply.bytesReturned, 0u);
}

TEST_F(SetProtocolTest, UnrecognisedMediaGoesToTheFallback) {
    struct Case {
        const char* name;
        std::vector<UCHAR> atr;
        DWORD requested;
        bool withFallback;
        NTSTATUS fallbackAnswer;
        NTSTATUS expected;
    };
    // Asking for the raw protocol alone counts as unrecognised even with a good ATR, just like a
    // wrong check byte. Without a fallback the caller gets STATUS_UNRECOGNIZED_MEDIA, and a
    // fallback that fails puts its own status in that place.
    const Case cases[] = {
        {"raw only, no fallback", ATR_T0_SPECIFIC, RAW, false, 0, STATUS_UNRECOGNIZED_MEDIA},
        {"raw only", ATR_T0_SPECIFIC, RAW, true, STATUS_DEVICE_PROTOCOL_ERROR, STATUS_DEVICE_PROTOCOL_ERROR},
        {"bad ATR, no fallback", ATR_BAD_CHECK_BYTE, T1, false, 0, STATUS_UNRECOGNIZED_MEDIA},
        {"bad ATR", ATR_BAD_CHECK_BYTE, T1, true, STATUS_NO_MEDIA, STATUS_NO_MEDIA},
        // A fallback that succeeds leaves the card merely present.
        {"fallback succeeds", ATR_BAD_CHECK_BYTE, T1, true, STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE},
    };
    for (const Case& c : cases) {
        // A new reader for each case, since some cases remove the fallback and the counts below
        // must start at 0.
        RecordingReader fresh;
        fresh.StoreAtr(c.atr);
        fresh.context.readerCaps.cardState = SCARD_PRESENT;
        if (!c.withFallback) {
            fresh.Remove(Operation::fallbackCapabilities);
        }
        fresh.Answer(Operation::fallbackCapabilities, c.fallbackAnswer);
        EXPECT_EQ(fresh.Request(IOCTL_SMARTCARD_SET_PROTOCOL, Dword(c.requested), 4).status, c.expected)
            << c.name;
        EXPECT_EQ(fresh.CallsOf(Operation::fallbackCapabilities), c.withFallback ? 1 : 0) << c.name;
        // Not even a successful fallback leads on to the set-protocol operation here, because the
        // card state is still below negotiable.
        EXPECT_EQ(fresh.CallsOf(Operation::setProtocol), 0) << c.name;
    }
}

TEST_F(SetProtocolTest, NoUsableRateIsReturnedWithoutFallback) {
    reader.StoreAtr(ATR_T0_NEGOTIABLE);
    CardState() = SCARD_PRESENT;
    // A rate is clock * D / Fi, so a clock of 0 leaves no rate to choose although the ATR is good.
    // This error goes straight back to the caller and the fallback is not asked, which is why no
    // calls are recorded.
    reader.context.readerCaps.defaultClock = 0;
    reader.context.readerCaps.maxClock = 0;
    EXPECT_EQ(SetProtocol(T0).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader.calls.empty());
}

// ---- IOCTL_SMARTCARD_GET_STATE ------------------------------------------------------------------

TEST_F(RequestTest, GetStateReportsTheCardState) {
    for (DWORD state : {SCARD_UNKNOWN, SCARD_ABSENT, SCARD_PRESENT, SCARD_NEGOTIABLE, SCARD_SPECIFIC}) {
        CardState() = state;
        const Reply reply = reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 8);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.bytesReturned, 4u);
        EXPECT_EQ(DwordAt(reply.output), state);
        // The caller offered 8 bytes, but only the 4 of the state may be written; the fifth still
        // has its fill value.
        EXPECT_EQ(reply.output[4], 0xEE);
    }
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 3).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE).status, STATUS_BUFFER_TOO_SMALL);
    UCHAR state[4] = {};
    // The caller may leave out bytesReturned even when the request has a count to report.
    EXPECT_EQ(ReaderRequest(&reader.context, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, state, 4, nullptr),
              STATUS_SUCCESS);
}

// ---- Card waits that end without waiting --------------------------------------------------------

TEST_F(RequestTest, CardWaitAnswersAtOnceWhenNothingIsToBeWaitedFor) {
    struct Case {
        DWORD code;
        DWORD cardState;
    };
    // A card that is unknown counts as absent, and negotiable and specific both count as present.
    const Case cases[] = {
        {IOCTL_SMARTCARD_IS_ABSENT, SCARD_UNKNOWN},   {IOCTL_SMARTCARD_IS_ABSENT, SCARD_ABSENT},
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_PRESENT},  {IOCTL_SMARTCARD_IS_PRESENT, SCARD_NEGOTIABLE},
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_SPECIFIC},
    };
    for (const Case& c : cases) {
        CardState() = c.cardState;
        EXPECT_EQ(reader.Request(c.code).status, STATUS_SUCCESS);
    }
    // Tracking is started only when there is something to wait for, so an immediate answer leaves
    // the reader alone.
    EXPECT_EQ(reader.CallsOf(Operation::cardTracking), 0);
}

TEST_F(RequestTest, CardTrackingAnswerOtherThanPendingEndsTheWait) {
    // Taken before the request, as the two events from set-up are already among the live handles.
    const long handles = platform_test::LiveHandles();
    // With the card absent, a request for presence really has to wait, so it gets as far as the
    // tracking operation. The failure it answers with comes back at once and the test does not
    // block.
    CardState() = SCARD_ABSENT;
    reader.Answer(Operation::cardTracking, STATUS_DEVICE_POWER_FAILURE);
    const Reply reply = reader.Request(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_EQ(reply.status, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(reply.lastError, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(reader.CallsOf(Operation::cardTracking), 1);
    EXPECT_EQ(platform_test::LiveHandles(), handles);

    // Without the operation no wait is possible, not even one that would end at once.
    reader.Remove(Operation::cardTracking);
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_IS_ABSENT).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_IS_PRESENT).status, STATUS_NOT_SUPPORTED);
}

TEST_F(RequestTest, CardWaitControlsSetAndClearTheEvents) {
    ReaderSync* sync = reader.context.sync;
    EXPECT_EQ(reader.Request(IOCTL_CANCEL_CARD_WAIT).status, STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(sync->cancelWaitEvent, 0), WAIT_OBJECT_0);

    // Set once more, so that the reset has something to clear whatever the wait above did to the
    // event.
    SetEvent(sync->cancelWaitEvent);
    SignalCardChange(&reader.context);
    EXPECT_EQ(reader.Request(IOCTL_RESET_CARD_WAIT).status, STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(sync->cancelWaitEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(sync->cardChangeEvent, 0), WAIT_TIMEOUT);
    // These two never look at the request record.
    EXPECT_EQ(reader.context.ioRequest.ioControlCode, 0u);
}

// ---- Nothing is allocated per request -----------------------------------------------------------

TEST_F(SetProtocolTest, RequestsAllocateNothing) {
    reader.StoreAtr(ATR_T0_T1);
    CardState() = SCARD_PRESENT;
    // The length comes first and does not count a terminator: 3 for SN1.
    reader.context.ifdSerialNumber = {3, "SN1"};
    const long before = platform_test::LiveAllocations();
    // Any allocation attempt now fails, which would change the answers below.
    platform_test::FailNextAllocations(1000);
    EXPECT_EQ(ParseAtr(&reader.context), STATUS_SUCCESS);
    EXPECT_EQ(SetProtocol(T1).status, STATUS_SUCCESS);
    // The tag travels as the first four input bytes and so arrives as the minor code of the
    // request.
    for (DWORD tag : {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, SCARD_ATTR_ATR_STRING, SCARD_ATTR_CURRENT_D,
                      SCARD_ATTR_ICC_PRESENCE, SCARD_ATTR_DEVICE_UNIT}) {
        EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_ATTRIBUTE, Dword(tag), 64).status, STATUS_SUCCESS)
            << tag;
    }
    EXPECT_EQ(reader.Request(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    // This fixture has no tear-down that clears them, so failures left over would reach later
    // tests.
    platform_test::ClearAllocationFailures();
    EXPECT_EQ(platform_test::LiveAllocations(), before);
}

}  // namespace
