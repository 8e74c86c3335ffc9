// Building the next T=1 block of an exchange, as the engine state asks, in the send buffer.
#include <cstring>

#include "atr.h"
#include "t1.h"
#include "t1_exchange.h"
#include "t1_moves.h"

namespace {

// The reply buffer holds at least the response header and a status word.
const DWORD STATUS_WORD_SIZE = 2;
const UCHAR SEQUENCE_BIT = 0x01;
const int I_BLOCK_SEQUENCE_SHIFT = 6;
const int R_BLOCK_SEQUENCE_SHIFT = 4;

// One block to write: its PCB and INF. An S-block's single INF byte is kept in `value`.
struct BlockPlan {
    UCHAR pcb;
    UCHAR length;
    const UCHAR* inf;
    UCHAR value;
};

BlockPlan EmptyBlock(UCHAR pcb) {
    return BlockPlan{pcb, 0, NULL, 0};
}

BlockPlan OneByteBlock(UCHAR pcb, UCHAR value) {
    return BlockPlan{pcb, 1, NULL, value};
}

// Sends the command again from its first byte, into the reply buffer of this exchange.
void ExchangeRestart(ReaderContext* context, DWORD headerLength) {
    T1State& t1 = context->t1;
    const IoRequest& request = context->ioRequest;
    memcpy(t1.replyBuffer, request.inputBuffer, headerLength);
    if (T1HeaderCarriesNad(context, headerLength)) {
        t1.nad = request.inputBuffer[T1_HEADER_NAD_OFFSET];
    }
    t1.remainingLength = request.inputLength - headerLength;
    t1.sentLength = 0;
    t1.receivedLength = 0;
    t1.currentIfsc = context->cardCaps.ifsc;
    t1.retries = 0;
    t1.savedState = 0;
    t1.moreData = 0;
}

// A new exchange gets a new reply buffer as large as the caller's output and sends the command
// from its first byte.
NTSTATUS ExchangeSetUp(ReaderContext* context, DWORD headerLength) {
    T1State& t1 = context->t1;
    const IoRequest& request = context->ioRequest;
    t1.resyncs = 0;
    T1ReleaseReplyBuffer(&t1);
    DWORD smallestOutput = 0;
    if (request.outputBuffer == NULL || AddChecked(headerLength, STATUS_WORD_SIZE, 0, &smallestOutput) != 0 ||
        request.outputLength < smallestOutput) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    t1.replyBuffer = static_cast<PUCHAR>(LocalAlloc(LPTR, request.outputLength));
    if (t1.replyBuffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ExchangeRestart(context, headerLength);
    return STATUS_SUCCESS;
}

// The next piece of the command, at most min(IFSC, IFSD) bytes, chained while more follows.
NTSTATUS PlanIBlock(ReaderContext* context, DWORD headerLength, BlockPlan* plan) {
    T1State& t1 = context->t1;
    const IoRequest& request = context->ioRequest;
    t1.blockSize = t1.currentIfsc < t1.ifsd ? t1.currentIfsc : t1.ifsd;
    UCHAR length = 0;
    if (t1.remainingLength > t1.blockSize) {
        length = t1.blockSize;
        t1.moreData = 1;
    } else {
        length = static_cast<UCHAR>(t1.remainingLength);
        t1.moreData = 0;
    }
    // The piece must lie inside the command; it does unless the exchange's counters are stale.
    const DWORD commandLength = request.inputLength - headerLength;
    if (t1.sentLength > commandLength || length > commandLength - t1.sentLength) {
        return STATUS_INTERNAL_ERROR;
    }
    UCHAR pcb = static_cast<UCHAR>((t1.ownSequence & SEQUENCE_BIT) << I_BLOCK_SEQUENCE_SHIFT);
    if (t1.moreData) {
        pcb |= T1_PCB_I_MORE_DATA;
    }
    *plan = BlockPlan{pcb, length, request.inputBuffer + headerLength + t1.sentLength, 0};
    return STATUS_SUCCESS;
}

// An acknowledgement, or the error report that asks the card to send its last block again; the
// card's repeated block is then judged in the state before the error (the move's saved state).
// An error report with no state to go back to is no block at all.
NTSTATUS PlanRBlock(T1State& t1, const T1Move& move, BlockPlan* plan) {
    const UCHAR pcb = static_cast<UCHAR>(T1_PCB_R_BLOCK | (t1.cardSequence & SEQUENCE_BIT) << R_BLOCK_SEQUENCE_SHIFT |
                                         t1.rBlockError);
    t1.rBlockError = T1_R_ERROR_NONE;
    T1TakeMove(&t1, move);
    if (move.sends == T1_SENDS_NOTHING) {
        return STATUS_INTERNAL_ERROR;
    }
    *plan = EmptyBlock(pcb);
    return STATUS_SUCCESS;
}

// S-blocks other than the IFS request that opens an exchange.
BlockPlan PlanSBlock(T1State& t1, T1Sent sends) {
    switch (sends) {
    case T1_SENDS_RESYNCH_REQUEST:
        t1.ownSequence = 0;
        return EmptyBlock(T1_PCB_RESYNCH_REQUEST);
    case T1_SENDS_ABORT_REQUEST:
        return EmptyBlock(T1_PCB_ABORT_REQUEST);
    case T1_SENDS_IFS_RESPONSE:
        return OneByteBlock(T1_PCB_IFS_RESPONSE, t1.currentIfsc);
    case T1_SENDS_ABORT_RESPONSE:
        return EmptyBlock(T1_PCB_ABORT_RESPONSE);
    default:
        return OneByteBlock(T1_PCB_WTX_RESPONSE, t1.wtx);
    }
}

// The resynchronisation that opens an exchange: the exchange is set up first, and the state moves
// on only once it is, so that a set-up that fails leaves the resynchronisation for the next one.
// The IFS negotiation comes after it, as after a card reset.
NTSTATUS StartExchangeWithResynchRequest(ReaderContext* context, DWORD headerLength, const T1Move& move,
                                         BlockPlan* plan) {
    T1State& t1 = context->t1;
    const NTSTATUS status = ExchangeSetUp(context, headerLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    t1.savedState = T1_STATE_IFS;  // the IFS negotiation follows the card's S(RESYNCH response)
    *plan = PlanSBlock(t1, move.sends);
    T1TakeMove(&t1, move);
    return STATUS_SUCCESS;
}

// The IFS negotiation that opens an exchange, or that follows the card's S(RESYNCH response) in
// the exchange under way: that one keeps its reply buffer and its count of resynchronisations.
NTSTATUS StartExchangeWithIfsRequest(ReaderContext* context, DWORD headerLength, const T1Move& move,
                                     BlockPlan* plan) {
    T1State& t1 = context->t1;
    const bool underWay = t1.state == T1_STATE_IFS && t1.savedState == T1_STATE_IFS && t1.replyBuffer != NULL;
    T1TakeMove(&t1, move);
    if (underWay) {
        ExchangeRestart(context, headerLength);
    } else {
        const NTSTATUS status = ExchangeSetUp(context, headerLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *plan = OneByteBlock(T1_PCB_IFS_REQUEST, t1.ifsd);
    return STATUS_SUCCESS;
}

// The I-block of the state: the first of an exchange (set-up first), the first after a
// resynchronisation (restart first), or the next piece.
NTSTATUS PlanStateIBlock(ReaderContext* context, DWORD headerLength, const T1Move& move, BlockPlan* plan) {
    T1State& t1 = context->t1;
    if (t1.state == T1_STATE_START) {
        const NTSTATUS status = ExchangeSetUp(context, headerLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else if (t1.state == T1_STATE_RESTART) {
        // A restart belongs to an exchange under way and reuses its reply buffer.
        if (t1.replyBuffer == NULL) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        ExchangeRestart(context, headerLength);
    }
    T1TakeMove(&t1, move);
    return PlanIBlock(context, headerLength, plan);
}

// The block that the state's SEND move of the table builds.
NTSTATUS PlanBlock(ReaderContext* context, DWORD headerLength, BlockPlan* plan) {
    T1State& t1 = context->t1;
    const T1Move* move = T1FindMove(t1, T1_EVENT_SEND, T1Facts(t1, FALSE));
    if (move == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    switch (move->sends) {
    case T1_SENDS_IFS_REQUEST:
        return StartExchangeWithIfsRequest(context, headerLength, *move, plan);
    case T1_SENDS_I_BLOCK:
        return PlanStateIBlock(context, headerLength, *move, plan);
    case T1_SENDS_R_BLOCK:
    case T1_SENDS_NOTHING:
        return PlanRBlock(t1, *move, plan);
    case T1_SENDS_RESYNCH_REQUEST:
        if (t1.state == T1_STATE_RESYNCH_FIRST) {
            return StartExchangeWithResynchRequest(context, headerLength, *move, plan);
        }
        [[fallthrough]];
    default:
        *plan = PlanSBlock(t1, move->sends);
        T1TakeMove(&t1, *move);
        return STATUS_SUCCESS;
    }
}

// Prologue, INF and epilogue at sendBuffer[sendLength], in the card's convention.
NTSTATUS WriteBlock(ReaderContext* context, const BlockPlan& plan) {
    const DWORD blockLength = T1_PROLOGUE_SIZE + plan.length + T1EpilogueSize(context);
    if (context->sendLength > context->sendBufferSize ||
        context->sendBufferSize - context->sendLength < blockLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PUCHAR block = context->sendBuffer + context->sendLength;
    block[0] = context->t1.nad;
    block[1] = plan.pcb;
    block[2] = plan.length;
    const UCHAR* inf = plan.inf != NULL ? plan.inf : &plan.value;
    if (plan.length > 0) {
        memcpy(block + T1_PROLOGUE_SIZE, inf, plan.length);
    }
    T1Epilogue(block, context->cardCaps.edc, FALSE);
    if (context->cardCaps.inverseConvention == 1) {
        InvertConvention(block, blockLength);
    }
    context->sendLength += blockLength;
    return STATUS_SUCCESS;
}

NTSTATUS BuildNextBlock(ReaderContext* context) {
    DWORD headerLength = 0;
    NTSTATUS status = IoRequestHeaderLength(context->ioRequest, &headerLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    T1State& t1 = context->t1;
    // The answer to the previous block was never processed: the card's view of the protocol is
    // unknown, so resynchronise and negotiate afresh.
    if (t1.exchangeOpen) {
        T1MakeMove(&t1, T1_EVENT_ANSWER_LOST);
    }
    t1.exchangeOpen = 1;
    BlockPlan plan = EmptyBlock(0);
    status = PlanBlock(context, headerLength, &plan);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WriteBlock(context, plan);
}

}  // namespace

NTSTATUS BuildT1Block(ReaderContext* context) {
    const NTSTATUS status = BuildNextBlock(context);
    // A failed build ends the exchange; its reply buffer goes with it.
    if (!NT_SUCCESS(status)) {
        T1ReleaseReplyBuffer(&context->t1);
    }
    return status;
}
