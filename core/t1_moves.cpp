// The T=1 engine's table of moves.
#include "t1_moves.h"

#include "t1.h"

// clang-format off
constexpr T1Move t1Moves[] = {
    // state                     event                       when                                        next                      sends
    // Building the next block.
    {T1_STATE_RESET,           T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_IFS,             T1_SENDS_IFS_REQUEST},
    {T1_STATE_IFS,             T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_IFS,             T1_SENDS_IFS_REQUEST},
    {T1_STATE_START,           T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_I_BLOCK},
    {T1_STATE_RESTART,         T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_I_BLOCK},
    {T1_STATE_RESYNCH_FIRST,   T1_EVENT_SEND,              T1_WHEN_ANY,                                T1_STATE_RESYNCH,         T1_SENDS_RESYNCH_REQUEST},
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
    // The answer to the last block was never processed: the card may have taken the block or not,
    // so the sequence numbers are set again before anything else, unless the card was just reset.
    {T1_STATE_RESET,           T1_EVENT_ANSWER_LOST,       T1_WHEN_ANY,                                T1_STATE_RESET,           T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_ANSWER_LOST,       T1_WHEN_ANY,                                T1_STATE_RESYNCH_FIRST,   T1_SENDS_NOTHING},
    // Digesting the card's block.
    {T1_ANY_STATE,             T1_EVENT_BAD_BLOCK,         T1_WHEN_RETRIES_SPENT,                      T1_STATE_RESYNCH,         T1_SENDS_NOTHING},
    {T1_STATE_RESYNCH,         T1_EVENT_BAD_BLOCK,         T1_WHEN_ANY,                                T1_STATE_RESYNCH,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_BAD_BLOCK,         T1_WHEN_ANY,                                T1_STATE_R_BLOCK_DUE,     T1_SENDS_NOTHING},
    {T1_STATE_IFS,             T1_EVENT_IFS_ANSWER,        T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_NOTHING},
    // A resynchronisation that opened the exchange, or that interrupted an IFS negotiation, is
    // followed by the IFS negotiation (it took the card's IFSD back to its initial value); one
    // within the command's blocks restarts the command.
    {T1_STATE_RESYNCH,         T1_EVENT_RESYNCH_RESPONSE,  T1_WHEN_IFS_UNFINISHED,                     T1_STATE_IFS,             T1_SENDS_NOTHING},
    {T1_STATE_RESYNCH,         T1_EVENT_RESYNCH_RESPONSE,  T1_WHEN_ANY,                                T1_STATE_RESTART,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_I_BLOCK_CHAINED,   T1_WHEN_ANY,                                T1_STATE_R_BLOCK_DUE,     T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_R_BLOCK_NEXT,      T1_WHEN_ANY,                                T1_STATE_SENDING,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_R_BLOCK_REPEAT,    T1_WHEN_RETRIES_SPENT,                      T1_STATE_RESYNCH,         T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_R_BLOCK_REPEAT,    T1_WHEN_ANY,                                T1_NEXT_SAME,             T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_IFS_REQUEST,       T1_WHEN_ANY,                                T1_STATE_IFS_RESPONSE,    T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_ABORT_REQUEST,     T1_WHEN_ANY,                                T1_STATE_ABORT_RESPONSE,  T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_WTX_REQUEST,       T1_WHEN_ANY,                                T1_STATE_WTX_RESPONSE,    T1_SENDS_NOTHING},
    // An unconfirmed resynchronisation, or an unfinished IFS negotiation, is taken up again by the
    // next exchange.
    {T1_STATE_RESYNCH,         T1_EVENT_EXCHANGE_END,      T1_WHEN_ANY,                                T1_STATE_RESYNCH_FIRST,   T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_EXCHANGE_END,      T1_WHEN_IFS_UNFINISHED,                     T1_STATE_IFS,             T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_EXCHANGE_END,      T1_WHEN_ANY,                                T1_STATE_START,           T1_SENDS_NOTHING},
    // Outside the exchanges: every reset is followed by the IFS negotiation, which the attribute
    // leaves out.
    {T1_ANY_STATE,             T1_EVENT_CARD_RESET,        T1_WHEN_ANY,                                T1_STATE_RESET,           T1_SENDS_NOTHING},
    {T1_ANY_STATE,             T1_EVENT_IFS_SUPPRESSED,    T1_WHEN_ANY,                                T1_STATE_START,           T1_SENDS_NOTHING},
};
// clang-format on

const DWORD t1MoveCount = sizeof t1Moves / sizeof t1Moves[0];

namespace {

constexpr DWORD MOVE_COUNT = sizeof t1Moves / sizeof t1Moves[0];

// The states of t1.h in a dense order; every other value shares the last place and meets only
// the rows for any state.
constexpr DWORD indexedStates[] = {T1_STATE_RESET,        T1_STATE_START,          T1_STATE_SENDING,
                                   T1_STATE_R_BLOCK_DUE,  T1_STATE_RESTART,        T1_STATE_RESYNCH_FIRST,
                                   T1_STATE_RESYNCH,      T1_STATE_IFS,            T1_STATE_ABORT,
                                   T1_STATE_IFS_RESPONSE, T1_STATE_ABORT_RESPONSE, T1_STATE_WTX_RESPONSE};
constexpr DWORD STATE_PLACES = sizeof indexedStates / sizeof indexedStates[0] + 1;
constexpr DWORD MAX_CANDIDATES = 4;

constexpr DWORD StatePlace(DWORD state) {
    switch (state) {
    case T1_STATE_RESET:
    case T1_STATE_START:
    case T1_STATE_SENDING:
    case T1_STATE_R_BLOCK_DUE:
    case T1_STATE_RESTART:
    case T1_STATE_RESYNCH_FIRST:
        return state;
    case T1_STATE_RESYNCH:
    case T1_STATE_IFS:
    case T1_STATE_ABORT:
        return 6 + (state - T1_STATE_RESYNCH);
    case T1_STATE_IFS_RESPONSE:
    case T1_STATE_ABORT_RESPONSE:
    case T1_STATE_WTX_RESPONSE:
        return 9 + (state - T1_STATE_IFS_RESPONSE);
    default:
        return STATE_PLACES - 1;
    }
}

constexpr bool StatePlacesMatch() {
    for (DWORD place = 0; place + 1 < STATE_PLACES; ++place) {
        if (StatePlace(indexedStates[place]) != place) {
            return false;
        }
    }
    return true;
}
static_assert(StatePlacesMatch(), "StatePlace follows the order of indexedStates");

// For each state and event, the rows that can apply (the state's own and those for any state), in
// table order: a lookup weighs only their facts.
struct MoveCandidates {
    UCHAR count[STATE_PLACES][T1_EVENT_COUNT];
    UCHAR rows[STATE_PLACES][T1_EVENT_COUNT][MAX_CANDIDATES];
};

constexpr MoveCandidates MakeMoveCandidates() {
    MoveCandidates index{};
    for (DWORD place = 0; place < STATE_PLACES; ++place) {
        for (DWORD i = 0; i < MOVE_COUNT; ++i) {
            const T1Move& move = t1Moves[i];
            const bool applies = move.state == T1_ANY_STATE ||
                                 (place + 1 < STATE_PLACES && move.state == indexedStates[place]);
            if (applies && move.event < T1_EVENT_COUNT) {
                UCHAR& count = index.count[place][move.event];
                // More candidates than room would leave the last ones out: the static_assert
                // below then fails the build.
                if (count < MAX_CANDIDATES) {
                    index.rows[place][move.event][count] = static_cast<UCHAR>(i);
                }
                ++count;
            }
        }
    }
    return index;
}

constexpr MoveCandidates moveCandidates = MakeMoveCandidates();

constexpr bool CandidatesFit() {
    for (DWORD place = 0; place < STATE_PLACES; ++place) {
        for (DWORD event = 0; event < T1_EVENT_COUNT; ++event) {
            if (moveCandidates.count[place][event] > MAX_CANDIDATES) {
                return false;
            }
        }
    }
    return true;
}
static_assert(CandidatesFit(), "a state and event have more candidate rows than MAX_CANDIDATES");

}  // namespace

const T1Move* T1FindMove(const T1State& t1, T1Event event, UCHAR facts) {
    if (event >= T1_EVENT_COUNT) {
        return NULL;
    }
    const DWORD place = StatePlace(t1.state);
    const UCHAR* rows = moveCandidates.rows[place][event];
    for (DWORD i = 0; i < moveCandidates.count[place][event]; ++i) {
        const T1Move& move = t1Moves[rows[i]];
        if ((move.when & facts) == move.when) {
            return &move;
        }
    }
    return NULL;
}

const T1Move* T1MakeMove(T1State* t1, T1Event event, BOOL retriesSpent) {
    const T1Move* move = T1FindMove(*t1, event, T1Facts(*t1, retriesSpent));
    if (move != NULL) {
        T1TakeMove(t1, *move);
    }
    return move;
}
