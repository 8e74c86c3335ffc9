// The T=1 engine against its table of moves: every row is a move the engine makes, shown by one
// case that puts the engine where the row applies and checks the state it reaches and the block
// it sends (written here from ISO 7816-3); and a sweep over every state, a spread of counters and
// every kind of card block finds no move that no row allows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "request_handlers.h"
#include "t1.h"
#include "t1_card_support.h"
#include "t1_moves.h"

namespace {

// Five bytes, well below the bench's IFSC of 32, so the whole command fits in one I-block.
const Bytes READ_BINARY = HexBytes("00 B0 00 00 02");

// Where a case or the sweep puts the engine, in an exchange whose first I-block has gone out.
struct EngineSetUp {
    DWORD state;
    // The state to return to after an interruption. The cases written for T1_WHEN_NOTHING_SAVED
    // have 0 here.
    DWORD savedState;
    UCHAR rBlockError;
    UCHAR retries;
    UCHAR moreData;
    UCHAR cardSequence;
    UCHAR ownSequence;
};

// Builds the first I-block for real, from T1_STATE_START, so that the engine has taken up the
// request, and only then overwrites the fields under test. The other way round, the build would
// change the values just set. ASSERT_EQ needs a function that returns void, so the bench is passed
// in by reference.
void PutEngine(T1Bench& bench, const EngineSetUp& at) {
    bench.SetCommand(READ_BINARY);
    bench.context.t1.state = T1_STATE_START;
    ASSERT_EQ(BuildT1Block(&bench.context), STATUS_SUCCESS);
    T1State& t1 = bench.context.t1;
    t1.state = at.state;
    t1.savedState = at.savedState;
    t1.rBlockError = at.rBlockError;
    t1.retries = at.retries;
    t1.moreData = at.moreData;
    t1.cardSequence = at.cardSequence;
    t1.ownSequence = at.ownSequence;
    // With the flag at 0 the next build goes by the state just set. The cases for a lost answer
    // raise it to 1 afterwards, which makes the same build open a new exchange instead.
    t1.exchangeOpen = 0;
    bench.context.sendLength = 0;
}

Bytes Sent(const T1Bench& bench) {
    return Bytes(bench.context.sendBuffer, bench.context.sendBuffer + bench.context.sendLength);
}

// Clears sendLength first, so that Sent() afterwards shows this block alone and not one appended
// to the block before.
NTSTATUS Send(T1Bench& bench) {
    bench.context.sendLength = 0;
    return BuildT1Block(&bench.context);
}

// Feeds the engine one block without building an answer, so that a test can look at the state
// between the two steps. The block must fit the receive buffer; those used here have at most 6
// bytes against 288.
NTSTATUS Receive(T1Bench& bench, const Bytes& block) {
    std::memcpy(bench.context.receiveBuffer, block.data(), block.size());
    bench.context.receiveLength = static_cast<DWORD>(block.size());
    return ReceiveT1Block(&bench.context);
}

// The state a row leads to from `from`, reading T1_NEXT_SAME and T1_NEXT_SAVED.
DWORD NextOf(const T1Move& row, DWORD from, DWORD savedState) {
    // These two values of `next` are not states but references, resolved here before a comparison.
    // The WTX response row, for example, leads to T1_NEXT_SAVED: with T1_STATE_R_BLOCK_DUE saved,
    // that is the state expected after the response has gone out.
    if (row.next == T1_NEXT_SAME) {
        return from;
    }
    return row.next == T1_NEXT_SAVED ? savedState : row.next;
}

// Finds a row by its exact key. T1_ANY_STATE matches only rows written with it, not every state,
// and combined `when` flags must agree as a whole. The result is null when no row has the key, so
// callers check it before use.
const T1Move* RowNamed(DWORD state, T1Event event, UCHAR when) {
    for (DWORD i = 0; i < t1MoveCount; ++i) {
        if (t1Moves[i].state == state && t1Moves[i].event == event && t1Moves[i].when == when) {
            return &t1Moves[i];
        }
    }
    return nullptr;
}

// One row of the table, shown: the engine put in `at`, then the event (the block the exchange
// loop asks for when `card` is empty, else the card's block), the state it reaches, the block it
// sends in this step (SEND) or in the next (the answer to the card's block), and the status.
struct RowCase {
    const char* name;
    // The state as the table writes it, possibly T1_ANY_STATE, and so the key to look up the row.
    // The state the engine is really put in is at.state.
    DWORD rowState;
    T1Event event;
    UCHAR when;
    EngineSetUp at;
    Bytes card;
    // The state right after the event, before any further build. After a bad block this is
    // T1_STATE_R_BLOCK_DUE, while `sent` holds the R-block that the following build makes. For a
    // lost answer the event is itself a build, so the state is the one after the opening block.
    DWORD reached;
    Bytes sent;
    NTSTATUS status;
};

// Bit 0x40 of an I-block's PCB is its sequence number N(S), so these two carry the same command as
// block 0 and as block 1. Cases with ownSequence 1 expect the second.
const Bytes I_BLOCK_0 = T1Block(0, 0x00, READ_BINARY);
const Bytes I_BLOCK_1 = T1Block(0, 0x40, READ_BINARY);
// The information byte FE is the bench's IFSD of 254. The last byte is the LRC, the XOR of those
// before it: C1 ^ 01 ^ FE = 3E. A block without data, such as the next one, has its PCB as LRC
// when NAD is 0.
const Bytes IFS_REQUEST = HexBytes("00 C1 01 FE 3E");
const Bytes RESYNCH_REQUEST = HexBytes("00 C0 00 C0");
const NTSTATUS MORE = STATUS_MORE_PROCESSING_REQUIRED;
const DWORD SENDING = T1_STATE_SENDING;

// Everything left out is 0, so a row names just what its condition needs. Mind the order of the
// last two: the card's sequence number comes before our own.
EngineSetUp In(DWORD state, DWORD savedState = 0, UCHAR rBlockError = 0, UCHAR retries = 0,
                     UCHAR moreData = 0, UCHAR cardSequence = 0, UCHAR ownSequence = 0) {
    return EngineSetUp{state, savedState, rBlockError, retries, moreData, cardSequence, ownSequence};
}

// The list is built on the first call and kept for the rest of the run, so both tests that loop
// over it read the same rows and the returned reference stays valid.
const std::vector<RowCase>& RowCases() {
    // The expected bytes follow from the set-up. An error report with cardSequence 1 and
    // rBlockError 1 has PCB 80 | 10 | 01 = 91. A chained I-block with N(S) 0 is acknowledged with
    // N(R) 1, PCB 90. When the card takes our chained block, the whole command has already gone
    // out in PutEngine, so the next I-block is empty and has N(S) 1: 00 40 00 40. Rows with
    // retries at 2 need one more failure to reach the third.
    static const std::vector<RowCase> cases = {
        // Building.
        {"reset opens with the IFS request", T1_STATE_RESET, T1_EVENT_SEND, T1_WHEN_ANY, In(T1_STATE_RESET), {},
         T1_STATE_IFS, IFS_REQUEST, STATUS_SUCCESS},
        {"an unfinished IFS negotiation is asked again", T1_STATE_IFS, T1_EVENT_SEND, T1_WHEN_ANY, In(T1_STATE_IFS), {},
         T1_STATE_IFS, IFS_REQUEST, STATUS_SUCCESS},
        {"start sends the first I-block", T1_STATE_START, T1_EVENT_SEND, T1_WHEN_ANY, In(T1_STATE_START), {}, SENDING,
         I_BLOCK_0, STATUS_SUCCESS},
        {"restart sends the first I-block again", T1_STATE_RESTART, T1_EVENT_SEND, T1_WHEN_ANY, In(T1_STATE_RESTART),
         {}, SENDING, I_BLOCK_0, STATUS_SUCCESS},
        {"an unconfirmed resynchronisation opens the next exchange", T1_STATE_RESYNCH_FIRST, T1_EVENT_SEND, T1_WHEN_ANY,
         In(T1_STATE_RESYNCH_FIRST, 0, 0, 0, 0, 1, 1), {}, T1_STATE_RESYNCH, RESYNCH_REQUEST, STATUS_SUCCESS},
        {"sending sends the next I-block", SENDING, T1_EVENT_SEND, T1_WHEN_ANY, In(SENDING, 0, 0, 0, 0, 0, 1), {},
         SENDING, I_BLOCK_1, STATUS_SUCCESS},
        {"an error report goes back to the saved state", T1_STATE_R_BLOCK_DUE, T1_EVENT_SEND,
         T1_WHEN_ERROR_DUE | T1_WHEN_STATE_SAVED, In(T1_STATE_R_BLOCK_DUE, SENDING, 1, 0, 0, 1), {}, SENDING,
         HexBytes("00 91 00 91"), STATUS_SUCCESS},
        {"an error report with nothing saved is refused", T1_STATE_R_BLOCK_DUE, T1_EVENT_SEND,
         T1_WHEN_ERROR_DUE | T1_WHEN_NOTHING_SAVED, In(T1_STATE_R_BLOCK_DUE, 0, 2), {}, T1_STATE_START, {},
         STATUS_INTERNAL_ERROR},
        {"an acknowledgement asks for the next part", T1_STATE_R_BLOCK_DUE, T1_EVENT_SEND, T1_WHEN_ANY,
         In(T1_STATE_R_BLOCK_DUE), {}, T1_STATE_R_BLOCK_DUE, HexBytes("00 80 00 80"), STATUS_SUCCESS},
        {"resynchronisation", T1_STATE_RESYNCH, T1_EVENT_SEND, T1_WHEN_ANY, In(T1_STATE_RESYNCH, 0, 0, 0, 0, 0, 1), {},
         T1_STATE_RESYNCH, RESYNCH_REQUEST, STATUS_SUCCESS},
        {"abort", T1_STATE_ABORT, T1_EVENT_SEND, T1_WHEN_ANY, In(T1_STATE_ABORT), {}, T1_STATE_ABORT,
         HexBytes("00 C2 00 C2"), STATUS_SUCCESS},
        {"IFS response with nothing saved falls back to reset", T1_STATE_IFS_RESPONSE, T1_EVENT_SEND,
         T1_WHEN_NOTHING_SAVED, In(T1_STATE_IFS_RESPONSE), {}, T1_STATE_RESET, HexBytes("00 E1 01 20 C0"),
         STATUS_SUCCESS},
        {"IFS response stays while a state is saved", T1_STATE_IFS_RESPONSE, T1_EVENT_SEND, T1_WHEN_ANY,
         In(T1_STATE_IFS_RESPONSE, SENDING), {}, T1_STATE_IFS_RESPONSE, HexBytes("00 E1 01 20 C0"), STATUS_SUCCESS},
        {"abort response starts over", T1_STATE_ABORT_RESPONSE, T1_EVENT_SEND, T1_WHEN_ANY,
         In(T1_STATE_ABORT_RESPONSE), {}, T1_STATE_START, HexBytes("00 E2 00 E2"), STATUS_SUCCESS},
        {"WTX response goes back to the saved state", T1_STATE_WTX_RESPONSE, T1_EVENT_SEND, T1_WHEN_ANY,
         In(T1_STATE_WTX_RESPONSE, T1_STATE_R_BLOCK_DUE), {}, T1_STATE_R_BLOCK_DUE, HexBytes("00 E3 01 00 E2"),
         STATUS_SUCCESS},
        {"a lost answer just after a reset negotiates afresh", T1_STATE_RESET, T1_EVENT_ANSWER_LOST, T1_WHEN_ANY,
         In(T1_STATE_RESET), {}, T1_STATE_IFS, IFS_REQUEST, STATUS_SUCCESS},
        {"a lost answer resynchronises first", T1_ANY_STATE, T1_EVENT_ANSWER_LOST, T1_WHEN_ANY, In(SENDING, 0, 0, 0, 0, 1, 1),
         {}, T1_STATE_RESYNCH, RESYNCH_REQUEST, STATUS_SUCCESS},
        // The card's blocks; `sent` is the engine's answer, built at the next SEND.
        {"third bad block resynchronises", T1_ANY_STATE, T1_EVENT_BAD_BLOCK, T1_WHEN_RETRIES_SPENT,
         In(SENDING, 0, 0, 2), HexBytes("00 00 02 90 00 00"), T1_STATE_RESYNCH, RESYNCH_REQUEST, MORE},
        {"a bad answer to resynchronisation asks again", T1_STATE_RESYNCH, T1_EVENT_BAD_BLOCK, T1_WHEN_ANY,
         In(T1_STATE_RESYNCH), HexBytes("00 E0 00 00"), T1_STATE_RESYNCH, RESYNCH_REQUEST, MORE},
        {"a bad block is reported", T1_ANY_STATE, T1_EVENT_BAD_BLOCK, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 00 02 90 00 00"), T1_STATE_R_BLOCK_DUE, HexBytes("00 81 00 81"), MORE},
        {"the IFS answer lets the command go", T1_STATE_IFS, T1_EVENT_IFS_ANSWER, T1_WHEN_ANY, In(T1_STATE_IFS),
         HexBytes("00 E1 01 FE 1E"), SENDING, I_BLOCK_0, MORE},
        {"the resynchronisation that opened the exchange leads to the IFS negotiation", T1_STATE_RESYNCH,
         T1_EVENT_RESYNCH_RESPONSE, T1_WHEN_IFS_UNFINISHED, In(T1_STATE_RESYNCH, T1_STATE_IFS, 0, 0, 0, 1, 1),
         HexBytes("00 E0 00 E0"), T1_STATE_IFS, IFS_REQUEST, MORE},
        {"the resynchronisation answer restarts", T1_STATE_RESYNCH, T1_EVENT_RESYNCH_RESPONSE, T1_WHEN_ANY,
         In(T1_STATE_RESYNCH, 0, 0, 0, 0, 1, 1), HexBytes("00 E0 00 E0"), T1_STATE_RESTART, I_BLOCK_0, MORE},
        {"a chained I-block is acknowledged", T1_ANY_STATE, T1_EVENT_I_BLOCK_CHAINED, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 20 02 90 00 B2"), T1_STATE_R_BLOCK_DUE, HexBytes("00 90 00 90"), MORE},
        {"the card takes our chained block", T1_ANY_STATE, T1_EVENT_R_BLOCK_NEXT, T1_WHEN_ANY, In(SENDING, 0, 0, 0, 1),
         HexBytes("00 90 00 90"), SENDING, HexBytes("00 40 00 40"), MORE},
        {"third repeat request resynchronises", T1_ANY_STATE, T1_EVENT_R_BLOCK_REPEAT, T1_WHEN_RETRIES_SPENT,
         In(SENDING, 0, 0, 2), HexBytes("00 80 00 80"), T1_STATE_RESYNCH, RESYNCH_REQUEST, MORE},
        {"a repeat request sends the block again", T1_ANY_STATE, T1_EVENT_R_BLOCK_REPEAT, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 80 00 80"), SENDING, I_BLOCK_0, MORE},
        {"the card's IFS request", T1_ANY_STATE, T1_EVENT_IFS_REQUEST, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 C1 01 80 40"), T1_STATE_IFS_RESPONSE, HexBytes("00 E1 01 80 60"), MORE},
        {"the card's abort request", T1_ANY_STATE, T1_EVENT_ABORT_REQUEST, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 C2 00 C2"), T1_STATE_ABORT_RESPONSE, HexBytes("00 E2 00 E2"), MORE},
        {"the card's WTX request", T1_ANY_STATE, T1_EVENT_WTX_REQUEST, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 C3 01 03 C1"), T1_STATE_WTX_RESPONSE, HexBytes("00 E3 01 03 E1"), MORE},
        {"a failure while the resynchronisation is unconfirmed keeps it for the next exchange", T1_STATE_RESYNCH,
         T1_EVENT_EXCHANGE_END, T1_WHEN_ANY, In(T1_STATE_RESYNCH), HexBytes("00 00 02 90 00 92"),
         T1_STATE_RESYNCH_FIRST, {}, STATUS_DEVICE_PROTOCOL_ERROR},
        {"a failure during the IFS negotiation keeps it for the next exchange", T1_ANY_STATE, T1_EVENT_EXCHANGE_END,
         T1_WHEN_IFS_UNFINISHED, In(T1_STATE_IFS, T1_STATE_IFS), HexBytes("00 E4 00 E4"), T1_STATE_IFS, {},
         STATUS_DEVICE_PROTOCOL_ERROR},
        {"the complete response ends the exchange", T1_ANY_STATE, T1_EVENT_EXCHANGE_END, T1_WHEN_ANY, In(SENDING),
         HexBytes("00 00 02 90 00 92"), T1_STATE_START, {}, STATUS_SUCCESS},
        // Outside the exchanges; `sent` opens the next exchange.
        {"a card reset negotiates the IFS afresh", T1_ANY_STATE, T1_EVENT_CARD_RESET, T1_WHEN_ANY, In(SENDING), {},
         T1_STATE_RESET, IFS_REQUEST, STATUS_SUCCESS},
        {"the suppressed IFS request lets the command go first", T1_ANY_STATE, T1_EVENT_IFS_SUPPRESSED, T1_WHEN_ANY,
         In(T1_STATE_RESET), {}, T1_STATE_START, I_BLOCK_0, STATUS_SUCCESS},
    };
    return cases;
}

// Ties three things together for each case: what the engine does, what the case expects, and what
// the table row says. The events fall into three groups with different steps: changes from outside
// an exchange, builds, and blocks from the card.
TEST(T1Moves, EveryRowIsAMoveTheEngineMakes) {
    for (const RowCase& c : RowCases()) {
        SCOPED_TRACE(c.name);
        const T1Move* row = RowNamed(c.rowState, c.event, c.when);
        ASSERT_NE(row, nullptr) << "the table has no such row";
        T1Bench bench;
        PutEngine(bench, c.at);
        // These two events reach the engine through the request handlers and not through a block.
        // The build that follows shows that the new state really opens an exchange as expected.
        if (c.event == T1_EVENT_CARD_RESET || c.event == T1_EVENT_IFS_SUPPRESSED) {
            if (c.event == T1_EVENT_CARD_RESET) {
                ClearCardCapabilities(&bench.context);
            } else {
                // The minor code selects the attribute to set; this one takes the engine to
                // T1_STATE_START, so the command goes out without an IFS negotiation.
                bench.context.ioRequest.minorCode = SCARD_ATTR_SUPRESS_T1_IFS_REQUEST;
                EXPECT_EQ(SetAttribute(&bench.context), c.status);
            }
            EXPECT_EQ(bench.context.t1.state, c.reached);
            EXPECT_EQ(NextOf(*row, c.at.state, c.at.savedState), c.reached);
            EXPECT_EQ(Send(bench), STATUS_SUCCESS);
            EXPECT_EQ(ToHex(Sent(bench)), ToHex(c.sent)) << "the block that opens the next exchange";
            continue;
        }
        if (c.event == T1_EVENT_SEND || c.event == T1_EVENT_ANSWER_LOST) {
            // The flag alone tells the two events apart: both are the same call to build a block,
            // but an exchange still marked open means that the last answer never came.
            bench.context.t1.exchangeOpen = c.event == T1_EVENT_ANSWER_LOST;
            EXPECT_EQ(Send(bench), c.status);
            EXPECT_EQ(ToHex(Sent(bench)), ToHex(c.sent));
            EXPECT_EQ(bench.context.t1.state, c.reached);
            if (c.event == T1_EVENT_SEND) {
                EXPECT_EQ(NextOf(*row, c.at.state, c.at.savedState), c.reached);
                // A row that sends nothing and a case that expects no bytes must go together. The
                // refused error report with nothing saved is such a pair.
                EXPECT_EQ(row->sends == T1_SENDS_NOTHING, c.sent.empty());
            } else {
                // The lost answer leads to a state whose SEND row opens the next exchange.
                const T1Move* opening = RowNamed(row->next, T1_EVENT_SEND, T1_WHEN_ANY);
                // A lost answer takes two rows in one call: its own, then the SEND row of the
                // state it leads to. The state seen afterwards is therefore the second row's
                // target. `next` is compared here without NextOf, so the opening row has to name
                // its state outright.
                ASSERT_NE(opening, nullptr);
                EXPECT_EQ(opening->next, c.reached);
            }
            continue;
        }
        EXPECT_EQ(Receive(bench, c.card), c.status);
        EXPECT_EQ(bench.context.t1.state, c.reached);
        EXPECT_EQ(NextOf(*row, c.at.state, c.at.savedState), c.reached);
        EXPECT_EQ(row->sends, T1_SENDS_NOTHING) << "the card's blocks are answered at the next SEND";
        // When the exchange has ended there is no answer to build, and `sent` is empty in those
        // cases.
        if (c.status == MORE) {
            EXPECT_EQ(Send(bench), STATUS_SUCCESS);
            EXPECT_EQ(ToHex(Sent(bench)), ToHex(c.sent)) << "the answer to the card's block";
        }
    }
}

// The converse of the test above: a row added to t1Moves, or one whose state, event or condition
// is changed, fails here until a case with the same three values exists.
TEST(T1Moves, EveryRowHasItsCase) {
    for (DWORD i = 0; i < t1MoveCount; ++i) {
        const T1Move& row = t1Moves[i];
        bool shown = false;
        for (const RowCase& c : RowCases()) {
            shown = shown || (c.rowState == row.state && c.event == row.event && c.when == row.when);
        }
        EXPECT_TRUE(shown) << "row " << i << " (state " << row.state << ", event " << int(row.event) << ")";
    }
}

// The sweep: the states of t1.h and one that is none of them.
const DWORD SWEPT_STATES[] = {T1_STATE_RESET,         T1_STATE_START,          T1_STATE_SENDING,
                              T1_STATE_R_BLOCK_DUE,   T1_STATE_RESTART,        T1_STATE_RESYNCH_FIRST,
                              T1_STATE_RESYNCH,       T1_STATE_IFS,            T1_STATE_ABORT,
                              T1_STATE_IFS_RESPONSE,  T1_STATE_ABORT_RESPONSE, T1_STATE_WTX_RESPONSE,
                              0x07};

// The card's blocks of the sweep (cardSequence and ownSequence are 0).
const char* const SWEPT_BLOCKS[] = {
    "00 00 02 90 00 00",  // wrong LRC
    "00 00 05 90 00 95",  // LEN beyond the block
    "00 00 02 90 00 92",  // I-block N(S) 0, last
    "00 20 02 90 00 B2",  // I-block N(S) 0, chained
    "00 40 02 90 00 D2",  // I-block N(S) 1: out of sequence
    "00 90 00 90",        // R-block N(R) 1
    "00 80 00 80",        // R-block N(R) 0
    "00 82 00 82",        // R-block N(R) 0, other error
    "00 92 00 92",        // R-block N(R) 1, other error: never an acknowledgement
    "00 C1 01 80 40",     // S(IFS request)
    "00 C2 00 C2",        // S(ABORT request)
    "00 C3 01 03 C1",     // S(WTX request)
    "00 E1 01 FE 1E",     // S(IFS response)
    "00 E0 00 E0",        // S(RESYNCH response)
    "00 E4 00 E4",        // S(VPP error response)
};

// What the card's block is to the engine in `state`, read from ISO 7816-3 and the rules of this
// engine; T1_EVENT_COUNT when the block ends the exchange at once.
T1Event EventOf(const Bytes& block, DWORD state, UCHAR moreData) {
    // The order of the tests matters. Whether the block is sound comes first, since a bad block is
    // bad in any state; then the two states that wait for one particular answer; and only then the
    // general reading of the PCB.
    UCHAR lrc = 0;
    for (size_t i = 0; i + 1 < block.size(); ++i) {
        lrc ^= block[i];
    }
    // NAD, PCB, LEN and LRC make 4 bytes, plus LEN bytes of data. The block 00 00 05 90 00 95 has
    // a correct LRC, 05 ^ 90 = 95, but 6 bytes where 9 are announced, so the length alone makes it
    // bad.
    if (block.size() != 4u + block[2] || lrc != block.back()) {
        return T1_EVENT_BAD_BLOCK;
    }
    const UCHAR pcb = block[1];
    // The mask takes any PCB with bits 0x80 and 0x02 both set. Among the swept blocks these are 82
    // and 92 but also C2 and C3; with E1 they count as the answer. The others, such as 80, 90 or
    // C1, end the exchange.
    if (state == T1_STATE_IFS) {
        return pcb == 0xE1 || (pcb & 0x82) == 0x82 ? T1_EVENT_IFS_ANSWER : T1_EVENT_COUNT;
    }
    if (state == T1_STATE_RESYNCH) {
        return pcb == 0xE0 ? T1_EVENT_RESYNCH_RESPONSE : T1_EVENT_COUNT;
    }
    if ((pcb & 0x80) == 0) {
        // cardSequence is 0 throughout the sweep, so an I-block with N(S) 1 is out of sequence and
        // handled like a damaged one. With another starting value this test would have to change.
        if ((pcb & 0x40) != 0) {
            return T1_EVENT_BAD_BLOCK;
        }
        return (pcb & 0x20) != 0 ? T1_EVENT_I_BLOCK_CHAINED : T1_EVENT_COUNT;
    }
    if ((pcb & 0xC0) == 0x80) {
        const bool errorReported = (pcb & 0x0F) != 0;
        // Our block 0 is acknowledged by N(R) 1, and that leads on only if more data waits and no
        // error is reported. So 90 with moreData 1 asks for the next block, while 90 without more
        // data, 80, 82 and 92 ask for a repeat.
        return (pcb & 0x10) != 0 && moreData && !errorReported ? T1_EVENT_R_BLOCK_NEXT : T1_EVENT_R_BLOCK_REPEAT;
    }
    switch (pcb) {
    case 0xC1:
        return T1_EVENT_IFS_REQUEST;
    case 0xC2:
        return T1_EVENT_ABORT_REQUEST;
    case 0xC3:
        return T1_EVENT_WTX_REQUEST;
    default:
        // What remains are responses nobody waits for in this state, E0, E1 and E4 among the swept
        // blocks, and they end the exchange.
        return T1_EVENT_COUNT;
    }
}

// Whether some row takes the engine from `from` to `to` on the event.
bool TableAllows(DWORD from, T1Event event, DWORD to, DWORD savedState) {
    // Leaves the row's `when` condition aside: the sweep asks whether some row explains the move,
    // and the conditions are shown by the row cases. Here T1_ANY_STATE does stand for every state,
    // unlike in RowNamed.
    for (DWORD i = 0; i < t1MoveCount; ++i) {
        const T1Move& row = t1Moves[i];
        if ((row.state == from || row.state == T1_ANY_STATE) && row.event == event &&
            NextOf(row, from, savedState) == to) {
            return true;
        }
    }
    return false;
}

// The kind of block that went out, read from its PCB.
T1Sent KindOf(const Bytes& sent) {
    // Checked first because the PCB is read from the second byte, which an empty block does not
    // have.
    if (sent.empty()) {
        return T1_SENDS_NOTHING;
    }
    const UCHAR pcb = sent[1];
    if ((pcb & 0x80) == 0) {
        return T1_SENDS_I_BLOCK;
    }
    if ((pcb & 0xC0) == 0x80) {
        return T1_SENDS_R_BLOCK;
    }
    switch (pcb) {
    case 0xC0:
        return T1_SENDS_RESYNCH_REQUEST;
    case 0xC1:
        return T1_SENDS_IFS_REQUEST;
    case 0xC2:
        return T1_SENDS_ABORT_REQUEST;
    case 0xE1:
        return T1_SENDS_IFS_RESPONSE;
    case 0xE2:
        return T1_SENDS_ABORT_RESPONSE;
    default:
        return T1_SENDS_WTX_RESPONSE;
    }
}

// Matches the state reached and the kind of block in the same row, so a right state with a wrong
// block is not accepted. The state must be named in the row: T1_ANY_STATE does not count for a
// SEND.
bool TableSends(DWORD from, DWORD to, T1Sent kind, DWORD savedState) {
    for (DWORD i = 0; i < t1MoveCount; ++i) {
        const T1Move& row = t1Moves[i];
        if (row.state == from && row.event == T1_EVENT_SEND && NextOf(row, from, savedState) == to &&
            row.sends == kind) {
            return true;
        }
    }
    return false;
}

// 13 states, 3 saved states and two values each for error, retries and more data give 312 set-ups.
// Each is tried with a plain build, a build after a lost answer and the 15 card blocks, 17 steps
// in all, and every step gets a fresh bench because it changes the engine.
TEST(T1Moves, TheEngineMakesNoMoveOutsideTheTable) {
    const DWORD savedStates[] = {0, T1_STATE_SENDING, T1_STATE_IFS};
    for (DWORD state : SWEPT_STATES) {
        for (DWORD saved : savedStates) {
            for (UCHAR rBlockError : {0, 2}) {
                for (UCHAR retries : {0, 2}) {
                    for (UCHAR moreData : {0, 1}) {
                        // Both sequence numbers stay 0, since EventOf and the notes beside the
                        // swept blocks count on it.
                        const EngineSetUp at = {state, saved, rBlockError, retries, moreData, 0, 0};
                        const std::string where = "state " + std::to_string(state) + ", saved " +
                                                  std::to_string(saved) + ", error " + std::to_string(rBlockError) +
                                                  ", retries " + std::to_string(retries) + ", more " +
                                                  std::to_string(moreData);
                        {
                            T1Bench bench;
                            PutEngine(bench, at);
                            const NTSTATUS status = Send(bench);
                            const DWORD reached = bench.context.t1.state;
                            const T1Sent kind = KindOf(Sent(bench));
                            // The value that is no state has no SEND row to look up. The build
                            // must refuse it and leave it unchanged.
                            if (state == 0x07) {
                                EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE) << where;
                                EXPECT_EQ(reached, state) << where;
                            } else {
                                // The status is not checked here, because a listed move may also
                                // be a refusal: an error report with nothing saved fails, sends
                                // nothing and still has its row.
                                EXPECT_TRUE(TableSends(state, reached, kind, saved))
                                    << where << ": SEND reached " << reached << " sending kind " << int(kind);
                            }
                        }
                        {
                            T1Bench bench;
                            PutEngine(bench, at);
                            bench.context.t1.exchangeOpen = 1;
                            // Success is expected even for 0x07, as a lost answer replaces the
                            // state before a block is chosen by it.
                            EXPECT_EQ(Send(bench), STATUS_SUCCESS) << where;
                            bool allowed = false;
                            for (DWORD opening : {T1_STATE_RESET, T1_STATE_RESYNCH_FIRST}) {
                                // The state between the two rows cannot be seen from outside, so
                                // both possible openings are tried: T1_STATE_RESET, and
                                // T1_STATE_RESYNCH_FIRST, whose SEND row sends the
                                // resynchronisation request.
                                allowed = allowed ||
                                          (TableAllows(state, T1_EVENT_ANSWER_LOST, opening, saved) &&
                                           TableSends(opening, bench.context.t1.state, KindOf(Sent(bench)), saved));
                            }
                            EXPECT_TRUE(allowed) << where << ": a lost answer reached " << bench.context.t1.state;
                        }
                        for (const char* hex : SWEPT_BLOCKS) {
                            const Bytes block = HexBytes(hex);
                            T1Bench bench;
                            PutEngine(bench, at);
                            const NTSTATUS status = Receive(bench, block);
                            const DWORD reached = bench.context.t1.state;
                            const T1Event event = EventOf(block, state, moreData);
                            // If the engine goes on, the block must be one that EventOf gives an
                            // event, and a row for that event must lead to the state reached. If
                            // it stops, with success or an error, the state left behind must be
                            // one that a T1_EVENT_EXCHANGE_END row allows, whatever the block was.
                            if (status == STATUS_MORE_PROCESSING_REQUIRED) {
                                EXPECT_NE(event, T1_EVENT_COUNT) << where << ", block " << hex << ": the exchange went on";
                                EXPECT_TRUE(TableAllows(state, event, reached, saved))
                                    << where << ", block " << hex << ": reached " << reached;
                            } else {
                                EXPECT_TRUE(TableAllows(state, T1_EVENT_EXCHANGE_END, reached, saved))
                                    << where << ", block " << hex << ": ended in " << reached;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
