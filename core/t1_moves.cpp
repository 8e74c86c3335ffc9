// The T=1 engine's table of moves.
#include "t1_moves.h"

#include "t1.h"

// clang-format off
const T1Move t1Moves[] = {
    // state                     event                       when                                        next                      sends
    // Building the next block.
    {T1_STATE_RESET,           T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_IFS,             T1_SENDS_IFS_REQUEST},
    {T1_STATE_IFS,             T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_IFS,             T1_SENDS_IFS_REQUEST},
    {T1_STATE_START,           T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_I_BLOCK},
    {T1_STATE_RESTART,         T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_I_BLOCK},
    {T1_STATE_SENDING,         T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_I_BLOCK},
    {T1_STATE_R_BLOCK_DUE,     T1_EVENT_SEND,              T1_WHEN_ERROR_DUE | T1_WHEN_STATE_SAVED,    T1_NEXT_SAVED,            T1_SENDS_R_BLOCK},
    {T1_STATE_R_BLOCK_DUE,     T1_EVENT_SEND,              T1_WHEN_ERROR_DUE | T1_WHEN_NOTHING_SAVED,  T1_STATE_START,           T1_SENDS_NOTHING},
    {T1_STATE_R_BLOCK_DUE,     T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_R_BLOCK_DUE,     T1_SENDS_R_BLOCK},
    {T1_STATE_RESYNCH,         T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_RESYNCH,         T1_SENDS_RESYNCH_REQUEST},
    {T1_STATE_ABORT,           T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_ABORT,           T1_SENDS_ABORT_REQUEST},
    {T1_STATE_IFS_RESPONSE,    T1_EVENT_SEND,              T1_WHEN_NOTHING_SAVED,                      T1_STATE_RESET,           T1_SENDS_IFS_RESPONSE},
    {T1_STATE_IFS_RESPONSE,    T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_IFS_RESPONSE,    T1_SENDS_IFS_RESPONSE},
    {T1_STATE_ABORT_RESPONSE,  T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_START,           T1_SENDS_ABORT_RESPONSE},
    {T1_STATE_WTX_RESPONSE,    T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_NEXT_SAVED,            T1_SENDS_WTX_RESPONSE},
    {T1_ANY_STATE,             T1_EVENT_ANSWER_LOST,       T1_WHEN_ANY,                                T1_STATE_RESET,           T1_SENDS_NOTHING},
    // Digesting the card's block.
    {T1_ANY_STATE,             T1_EVENT_BAD_BLOCK,         T1_WHEN_RETRIES_SPENT,                      T1_STATE_RESYNCH,         T1_SENDS_NOTHING},
    {T1_STATE_RESYNCH,         T1_EVENT_BAD_BLOCK,         T1_WHEN_ANY,                                T1_STATE_RESYNCH,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_BAD_BLOCK,         T1_WHEN_ANY,                                T1_STATE_R_BLOCK_DUE,     T1_SENDS_NOTHING},
    {T1_STATE_IFS,             T1_EVENT_IFS_ANSWER,        T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_NOTHING},
    {T1_STATE_RESYNCH,         T1_EVENT_RESYNCH_RESPONSE,  T1_WHEN_ANY,                                T1_STATE_RESTART,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_I_BLOCK_CHAINED,   T1_WHEN_ANY,                                T1_STATE_R_BLOCK_DUE,     T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_R_BLOCK_NEXT,      T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_R_BLOCK_REPEAT,    T1_WHEN_RETRIES_SPENT,                      T1_STATE_RESYNCH,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_R_BLOCK_REPEAT,    T1_WHEN_ANY,                                T1_NEXT_SAME,             T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_IFS_REQUEST,       T1_WHEN_ANY,                                T1_STATE_IFS_RESPONSE,    T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_ABORT_REQUEST,     T1_WHEN_ANY,                                T1_STATE_ABORT_RESPONSE,  T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_WTX_REQUEST,       T1_WHEN_ANY,                                T1_STATE_WTX_RESPONSE,    T1_SENDS_NOTHING},
    // An unfinished IFS negotiation is taken up again by the next exchange.
    {T1_ANY_STATE,             T1_EVENT_EXCHANGE_END,      T1_WHEN_IFS_UNFINISHED,                     T1_STATE_IFS,             T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_EXCHANGE_END,      T1_WHEN_ANY,                                T1_STATE_START,           T1_SENDS_NOTHING},
};
// clang-format on

const DWORD t1MoveCount = sizeof t1Moves / sizeof t1Moves[0];

UCHAR T1Facts(const T1State& t1, BOOL retriesSpent) {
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

const T1Move* T1FindMove(const T1State& t1, T1Event event, UCHAR facts) {
    for (DWORD i = 0; i < t1MoveCount; ++i) {
        const T1Move& move = t1Moves[i];
        if ((move.state == t1.state || move.state == T1_ANY_STATE) && move.event == event &&
            (move.when & facts) == move.when) {
            return &move;
        }
    }
    return NULL;
}

void T1TakeMove(T1State* t1, const T1Move& move) {
    if (move.next == T1_NEXT_SAVED) {
        t1->state = t1->savedState;
    } else if (move.next != T1_NEXT_SAME) {
        t1->state = move.next;
    }
}

const T1Move* T1MakeMove(T1State* t1, T1Event event, BOOL retriesSpent) {
    const T1Move* move = T1FindMove(*t1, event, T1Facts(*t1, retriesSpent));
    if (move != NULL) {
        T1TakeMove(t1, *move);
    }
    return move;
}
