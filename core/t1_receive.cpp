// Digesting the card's T=1 block: frame check, sequence numbers, chaining, the S-block requests
// of the card, and error recovery through R-blocks and resynchronisation.
#include <cstring>

#include "atr.h"
#include "t1.h"
#include "t1_exchange.h"
#include "t1_moves.h"

namespace {

const UCHAR PCB_BLOCK_KIND_MASK = 0xC0;
const UCHAR PCB_I_BLOCK_BIT = 0x80;  // clear in every I-block
const UCHAR PCB_I_SEQUENCE_BIT = 0x40;
const UCHAR PCB_R_SEQUENCE_BIT = 0x10;
const UCHAR PCB_R_ERROR_BITS = 0x0F;
// An R-block reporting an error other than EDC, or an S-block: both have these bits.
const UCHAR PCB_DECLINE_BITS = 0x82;
// Retransmission requests and bad answers in a row that bring a resynchronisation.
const UCHAR RETRIES_BEFORE_RESYNCH = 2;
// S(RESYNCH request) blocks allowed per exchange.
const UCHAR RESYNCHS_PER_EXCHANGE = 2;
// An IFS of 0 would chain empty I-blocks without end; 255 is reserved.
const UCHAR MIN_CARD_IFS = 1;
const UCHAR MAX_CARD_IFS = 254;

// The view of one received block in the receive buffer.
struct ReceivedBlock {
    UCHAR nad;
    UCHAR pcb;
    UCHAR length;
    const UCHAR* inf;
};

// Counts a bad answer or a retransmission request; TRUE (and the count restarts) when it is the
// third in a row and calls for a resynchronisation.
BOOL CountRetry(T1State& t1) {
    if (t1.retries >= RETRIES_BEFORE_RESYNCH) {
        t1.retries = 0;
        return TRUE;
    }
    ++t1.retries;
    return FALSE;
}

// A damaged block or an I-block out of sequence: report the error in an R-block, which the card
// answers by sending its last block again.
void AskForRepeat(T1State& t1, UCHAR error) {
    t1.rBlockError = error;
    if (t1.savedState == 0) {
        t1.savedState = t1.state;
    }
    T1MakeMove(&t1, T1_EVENT_BAD_BLOCK, CountRetry(t1));
}

// Length and epilogue; FALSE when the block is damaged (the R-block error is then noted).
BOOL CheckFrame(ReaderContext* context) {
    const DWORD length = context->receiveLength;
    const PUCHAR block = context->receiveBuffer;
    if (length < T1_PROLOGUE_SIZE + T1_LRC_SIZE || length > context->receiveBufferSize ||
        length != T1_PROLOGUE_SIZE + block[2] + T1EpilogueSize(context)) {
        AskForRepeat(context->t1, T1_R_ERROR_OTHER);
        return FALSE;
    }
    if (!T1Epilogue(block, context->cardCaps.edc, TRUE)) {
        AskForRepeat(context->t1, T1_R_ERROR_EDC);
        return FALSE;
    }
    return TRUE;
}

// The card's answer to our S(IFS request): its S(IFS response), or a refusal.
NTSTATUS AwaitIfsResponse(T1State& t1, const ReceivedBlock& block) {
    if (block.pcb == T1_PCB_IFS_RESPONSE || (block.pcb & PCB_DECLINE_BITS) == PCB_DECLINE_BITS) {
        T1MakeMove(&t1, T1_EVENT_IFS_ANSWER);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_DEVICE_PROTOCOL_ERROR;
}

NTSTATUS AwaitResynchResponse(T1State& t1, const ReceivedBlock& block) {
    if (block.pcb != T1_PCB_RESYNCH_RESPONSE) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    t1.retries = 0;
    t1.cardSequence = 0;
    t1.ownSequence = 0;
    T1MakeMove(&t1, T1_EVENT_RESYNCH_RESPONSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Response header and collected data go to the caller's output.
NTSTATUS CompleteResponse(ReaderContext* context, DWORD headerLength) {
    const IoRequest& request = context->ioRequest;
    const DWORD count = headerLength + context->t1.receivedLength;
    memcpy(request.outputBuffer, context->t1.replyBuffer, count);
    if (request.bytesReturned != NULL) {
        *request.bytesReturned = count;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReceiveIBlock(ReaderContext* context, DWORD headerLength, const ReceivedBlock& block) {
    T1State& t1 = context->t1;
    const UCHAR sequence = (block.pcb & PCB_I_SEQUENCE_BIT) ? 1 : 0;
    if (sequence != t1.cardSequence) {
        AskForRepeat(t1, T1_R_ERROR_OTHER);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    t1.retries = 0;
    t1.savedState = 0;
    t1.cardSequence ^= 1;
    // While we are sending, the card's I-block also acknowledges our last I-block.
    if (t1.state == T1_STATE_SENDING) {
        t1.ownSequence ^= 1;
    }
    DWORD end = 0;
    if (AddChecked(headerLength, t1.receivedLength, block.length, &end) != 0 ||
        end > context->ioRequest.outputLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (block.length > 0) {
        memcpy(t1.replyBuffer + headerLength + t1.receivedLength, block.inf, block.length);
    }
    t1.receivedLength += block.length;
    if (!(block.pcb & T1_PCB_I_MORE_DATA)) {
        return CompleteResponse(context, headerLength);
    }
    T1MakeMove(&t1, T1_EVENT_I_BLOCK_CHAINED);  // an acknowledgement asks for the next part
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReceiveRBlock(T1State& t1, const ReceivedBlock& block) {
    const UCHAR sequence = (block.pcb & PCB_R_SEQUENCE_BIT) ? 1 : 0;
    // An R-block that reports an error never acknowledges. When the two sides' sequence numbers
    // are out of step (an answer lost at the end of an earlier exchange), the card's report of an
    // I-block with an unexpected N(S) names the other number; taken for an acknowledgement, it
    // would drop a part of the command that the card never took. As a request for the block again
    // it leads to a resynchronisation after three.
    const bool reportsError = (block.pcb & PCB_R_ERROR_BITS) != 0;
    if (sequence != t1.ownSequence && t1.moreData == 1 && !reportsError) {
        // The card took our chained I-block and asks for the next one.
        t1.retries = 0;
        const DWORD step = t1.blockSize < t1.remainingLength ? t1.blockSize : t1.remainingLength;
        t1.sentLength += step;
        t1.remainingLength -= step;
        t1.ownSequence ^= 1;
        T1MakeMove(&t1, T1_EVENT_R_BLOCK_NEXT);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The card asks for our last block again; the state still builds it, unless the requests in
    // a row call for a resynchronisation, which comes back to this state.
    const BOOL retriesSpent = CountRetry(t1);
    if (retriesSpent && t1.savedState == 0) {
        t1.savedState = t1.state;
    }
    T1MakeMove(&t1, T1_EVENT_R_BLOCK_REPEAT, retriesSpent);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReceiveSBlock(T1State& t1, const ReceivedBlock& block) {
    switch (block.pcb) {
    case T1_PCB_IFS_REQUEST:
        if (block.length != 1 || block.inf[0] < MIN_CARD_IFS || block.inf[0] > MAX_CARD_IFS) {
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        t1.currentIfsc = block.inf[0];
        t1.savedState = t1.state;
        T1MakeMove(&t1, T1_EVENT_IFS_REQUEST);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case T1_PCB_ABORT_REQUEST:
        T1MakeMove(&t1, T1_EVENT_ABORT_REQUEST);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case T1_PCB_WTX_REQUEST:
        // The multiplier is the one byte of INF; without it the next byte would be the epilogue.
        if (block.length != 1) {
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        t1.wtx = block.inf[0];
        t1.savedState = t1.state;
        T1MakeMove(&t1, T1_EVENT_WTX_REQUEST);
        return STATUS_MORE_PROCESSING_REQUIRED;
    case T1_PCB_VPP_ERROR:
        return STATUS_DEVICE_POWER_FAILURE;
    default:
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
}

NTSTATUS DigestBlock(ReaderContext* context, DWORD headerLength) {
    T1State& t1 = context->t1;
    if (!CheckFrame(context)) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    t1.rBlockError = T1_R_ERROR_NONE;
    const PUCHAR bytes = context->receiveBuffer;
    const ReceivedBlock block{bytes[0], bytes[1], bytes[2], bytes + T1_PROLOGUE_SIZE};
    if (t1.state == T1_STATE_IFS) {
        return AwaitIfsResponse(t1, block);
    }
    if (t1.state == T1_STATE_RESYNCH) {
        return AwaitResynchResponse(t1, block);
    }
    if (T1HeaderCarriesNad(context, headerLength)) {
        t1.replyBuffer[T1_HEADER_NAD_OFFSET] = block.nad;
    }
    if (!(block.pcb & PCB_I_BLOCK_BIT)) {
        return ReceiveIBlock(context, headerLength, block);
    }
    if ((block.pcb & PCB_BLOCK_KIND_MASK) == T1_PCB_R_BLOCK) {
        return ReceiveRBlock(t1, block);
    }
    return ReceiveSBlock(t1, block);
}

// Runs on every way out: counts the resynchronisation about to be sent and, when the exchange is
// over, leaves the engine ready for the next one.
NTSTATUS FinishReceive(T1State& t1, NTSTATUS result) {
    if (t1.state == T1_STATE_RESYNCH) {
        if (t1.resyncs >= RESYNCHS_PER_EXCHANGE) {
            result = STATUS_DEVICE_PROTOCOL_ERROR;
        }
        ++t1.resyncs;
    }
    if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        // An unfinished IFS negotiation is taken up again by the next exchange.
        T1MakeMove(&t1, T1_EVENT_EXCHANGE_END);
        T1ReleaseReplyBuffer(&t1);
        t1.savedState = 0;
        t1.nad = 0;
    }
    return result;
}

}  // namespace

NTSTATUS ReceiveT1Block(ReaderContext* context) {
    T1State& t1 = context->t1;
    t1.exchangeOpen = 0;
    if (context->cardCaps.inverseConvention == 1) {
        const DWORD length = context->receiveLength < context->receiveBufferSize ? context->receiveLength
                                                                                  : context->receiveBufferSize;
        InvertConvention(context->receiveBuffer, length);
    }
    t1.wtx = 0;
    DWORD headerLength = 0;
    NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
    if (t1.replyBuffer == NULL) {
        result = STATUS_INVALID_DEVICE_STATE;  // no exchange under way: nothing to receive into
    } else if (!NT_SUCCESS(IoRequestHeaderLength(context->ioRequest, &headerLength))) {
        result = STATUS_INVALID_PARAMETER;
    } else {
        result = DigestBlock(context, headerLength);
    }
    return FinishReceive(t1, result);
}
