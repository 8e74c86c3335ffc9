// The moves of the T=1 engine: for each state (t1.h) and each event, the state the engine goes to
// and the block it builds. The engine looks every move up here; a move that is not in the table
// does not happen (a block asked for in a state with no SEND row fails with
// STATUS_INVALID_DEVICE_STATE).
//
// Two moves take two steps. A detour saves the state it leaves in t1.savedState: a bad block
// (the R-block reporting it is judged in the saved state once sent), the card's S(WTX request)
// (the S(WTX response) returns to the saved state) and the card's S(IFS request) (the
// S(IFS response) stays in its state while a state was saved, and falls back to RESET when none
// was). The rows name the saved state as T1_NEXT_SAVED.
//
// Outside the exchanges the reader context moves the engine too, through the same table: a card
// reset (ClearCardCapabilities) puts it in RESET, and SCARD_ATTR_SUPRESS_T1_IFS_REQUEST in START.
#pragma once

#include "reader_context.h"
#include "t1.h"

// What happens to the engine.
enum T1Event : UCHAR {
    T1_EVENT_SEND,              // the exchange loop asks for the next block (BuildT1Block)
    T1_EVENT_ANSWER_LOST,       // BuildT1Block finds the answer to its last block never processed
    T1_EVENT_BAD_BLOCK,         // the card's block has a wrong length or EDC, or an I-block a wrong N(S)
    T1_EVENT_I_BLOCK_CHAINED,   // the card's I-block with the expected N(S) and M set
    T1_EVENT_R_BLOCK_NEXT,      // the card's R-block acknowledges our chained I-block
    T1_EVENT_R_BLOCK_REPEAT,    // any other R-block: the card asks for our last block again
    T1_EVENT_IFS_REQUEST,       // the card's S(IFS request)
    T1_EVENT_ABORT_REQUEST,     // the card's S(ABORT request)
    T1_EVENT_WTX_REQUEST,       // the card's S(WTX request)
    T1_EVENT_IFS_ANSWER,        // S(IFS response) to our S(IFS request), or the card declining it
    T1_EVENT_RESYNCH_RESPONSE,  // S(RESYNCH response) to our S(RESYNCH request)
    T1_EVENT_EXCHANGE_END,      // the response is complete, or the exchange failed
    T1_EVENT_CARD_RESET,        // the card was powered or reset (ClearCardCapabilities)
    T1_EVENT_IFS_SUPPRESSED,    // SCARD_ATTR_SUPRESS_T1_IFS_REQUEST was set
    T1_EVENT_COUNT
};

// Facts a row may ask for besides the state and the event; a row applies when the engine meets
// all of them. T1_WHEN_ANY asks for none.
const UCHAR T1_WHEN_ANY = 0x00;
const UCHAR T1_WHEN_RETRIES_SPENT = 0x01;  // the third bad block or repeat request in a row
const UCHAR T1_WHEN_STATE_SAVED = 0x02;    // t1.savedState is set
const UCHAR T1_WHEN_NOTHING_SAVED = 0x04;  // t1.savedState is 0
const UCHAR T1_WHEN_ERROR_DUE = 0x08;      // the R-block due reports an error (t1.rBlockError)
const UCHAR T1_WHEN_IFS_UNFINISHED = 0x10; // the saved state is the IFS negotiation

// Row states and next states beside those of t1.h.
const DWORD T1_ANY_STATE = 0xFFFFFFFF;   // the row applies in every state
const DWORD T1_NEXT_SAME = 0xFFFFFFFE;   // the state does not change
const DWORD T1_NEXT_SAVED = 0xFFFFFFFD;  // back to t1.savedState

// The block a move builds. Moves on the card's blocks build none: the answer goes out at the
// next SEND, as the new state says.
enum T1Sent : UCHAR {
    T1_SENDS_NOTHING,
    T1_SENDS_I_BLOCK,          // the next piece of the command
    T1_SENDS_R_BLOCK,          // N(R) = cardSequence, with t1.rBlockError
    T1_SENDS_RESYNCH_REQUEST,
    T1_SENDS_IFS_REQUEST,      // INF = t1.ifsd
    T1_SENDS_ABORT_REQUEST,
    T1_SENDS_IFS_RESPONSE,     // INF = t1.currentIfsc
    T1_SENDS_ABORT_RESPONSE,
    T1_SENDS_WTX_RESPONSE      // INF = t1.wtx
};

struct T1Move {
    DWORD state;
    T1Event event;
    UCHAR when;
    DWORD next;
    T1Sent sends;
};

// The table, in the order it is searched: the first row whose state, event and facts match is
// the move.
extern const T1Move t1Moves[];
extern const DWORD t1MoveCount;

// The facts of T1_WHEN_* that hold for the engine now; `retriesSpent` is the retry count's verdict.
inline UCHAR T1Facts(const T1State& t1, BOOL retriesSpent) {
    UCHAR facts = t1.savedState != 0 ? T1_WHEN_STATE_SAVED : T1_WHEN_NOTHING_SAVED;
    if (retriesSpent) {
        facts |= T1_WHEN_RETRIES_SPENT;
    }
    if (t1.rBlockError != T1_R_ERROR_NONE) {
        facts |= T1_WHEN_ERROR_DUE;
    }
    if (t1.savedState == T1_STATE_IFS) {
        facts |= T1_WHEN_IFS_UNFINISHED;
    }
    return facts;
}
// The move for the engine's state, the event and the facts; NULL when the table has none.
const T1Move* T1FindMove(const T1State& t1, T1Event event, UCHAR facts);
// Takes the move: t1.state becomes its next state.
inline void T1TakeMove(T1State* t1, const T1Move& move) {
    if (move.next == T1_NEXT_SAVED) {
        t1->state = t1->savedState;
    } else if (move.next != T1_NEXT_SAME) {
        t1->state = move.next;
    }
}
// Finds and takes the move in one step; NULL (and the state unchanged) when the table has none.
const T1Move* T1MakeMove(T1State* t1, T1Event event, BOOL retriesSpent = FALSE);
