/*
 * Turns a reader context into a bench for the T=1 engine: a request is set up, then an exchange
 * alternates between building a block and feeding back the scripted card's answer until the engine
 * stops asking for more. The byte helpers print blocks as hex text and convert them to and from
 * the inverse convention. A request has to be set before an exchange, since the context reaches it
 * through pointers into the bench's own vectors. The heap count taken when the bench is made is
 * compared again after an exchange that the script covered.
 */
#include "t1_card_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <platform_test.h>

#include "t1.h"

std::string ToHex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (UCHAR byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        text += digits;
    }
    return text;
}

Bytes Concat(const Bytes& first, const Bytes& second) {
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

Bytes InvertedBytes(const Bytes& bytes) {
    Bytes inverted;
    for (UCHAR byte : bytes) {
        // Bit 0 goes to bit 7 and so on, then all bits flip: 0x90 reverses to 0x09 and becomes
        // 0xF6. Doing it twice gives the byte back, so one function serves both directions.
        UCHAR reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (byte & (1 << bit)) {
                reversed |= static_cast<UCHAR>(0x80 >> bit);
            }
        }
        inverted.push_back(static_cast<UCHAR>(~reversed));
    }
    return inverted;
}

Bytes T1Header() {
    return HexBytes("02 00 00 00 08 00 00 00");
}

T1Bench::T1Bench() {
    context.sendBuffer = sendBuffer;
    context.sendBufferSize = TEST_FRAME_BUFFER_SIZE;
    context.receiveBuffer = receiveBuffer;
    context.receiveBufferSize = TEST_FRAME_BUFFER_SIZE;
    context.cardCaps.ifsc = 32;
    context.cardCaps.activeProtocol = SCARD_PROTOCOL_T1;
    context.t1.ifsd = 254;
    context.t1.state = T1_STATE_RESET;
    liveAllocationsBefore = platform_test::LiveAllocations();
}

T1Bench::~T1Bench() {
    LocalFree(context.t1.replyBuffer);
}

void T1Bench::SetRequest(const Bytes& header, const Bytes& apdu, DWORD outputLength) {
    input = Concat(header, apdu);
    output.assign(outputLength, 0xAA);
    bytesReturned = 0;
    IoRequest& request = context.ioRequest;
    request.ioControlCode = IOCTL_SMARTCARD_TRANSMIT;
    request.inputBuffer = input.data();
    request.inputLength = static_cast<DWORD>(input.size());
    request.outputBuffer = output.empty() ? nullptr : output.data();
    request.outputLength = outputLength;
    request.bytesReturned = &bytesReturned;
}

void T1Bench::SetCommand(const Bytes& apdu, DWORD outputLength) {
    SetRequest(T1Header(), apdu, outputLength);
}

Bytes T1Bench::Output() const {
    // The smaller of the two lengths is taken, so a count larger than the output cannot read past
    // the vector.
    return Bytes(output.begin(), output.begin() + std::min<size_t>(bytesReturned, output.size()));
}

NTSTATUS T1Bench::Exchange(const std::vector<CardTurn>& card, bool inverse) {
    sentBlocks.clear();
    wtxAfterAnswer.clear();
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    for (size_t turn = 0; status == STATUS_MORE_PROCESSING_REQUIRED; ++turn) {
        context.sendLength = 0;
        context.t1.nad = 0;
        status = BuildT1Block(&context);
        if (!NT_SUCCESS(status)) {
            break;
        }
        const Bytes sent(sendBuffer, sendBuffer + context.sendLength);
        sentBlocks.push_back(sent);
        // The script has run out while the engine still has a block to send. The bench's own
        // status ends the loop and skips the closing checks, as the engine may hold a reply buffer
        // in mid-exchange.
        if (turn >= card.size()) {
            ADD_FAILURE() << "the card has no answer to block " << turn << ": " << ToHex(sent);
            status = CARD_SCRIPT_ENDED;
            break;
        }
        const CardTurn& step = card[turn];
        EXPECT_EQ(ToHex(sent), ToHex(inverse ? InvertedBytes(step.expected) : step.expected)) << "block " << turn;
        if (step.silent) {
            // Nothing is written to the buffer, so the engine gets whatever an earlier turn left
            // there, or zeros if there was none, at the full length of 288.
            context.receiveLength = context.receiveBufferSize;
        } else {
            const Bytes answer = inverse ? InvertedBytes(step.answer) : step.answer;
            if (answer.size() > sizeof receiveBuffer) {
                ADD_FAILURE() << "answer " << turn << " does not fit the receive buffer";
                status = CARD_SCRIPT_ENDED;
                break;
            }
            std::memcpy(receiveBuffer, answer.data(), answer.size());
            context.receiveLength = static_cast<DWORD>(answer.size());
        }
        status = ReceiveT1Block(&context);
        wtxAfterAnswer.push_back(context.t1.wtx);
        if (status != STATUS_MORE_PROCESSING_REQUIRED) {
            EXPECT_EQ(turn + 1, card.size()) << "the exchange ended before the card's script";
        }
    }
    if (status != CARD_SCRIPT_ENDED) {
        EXPECT_EQ(context.t1.replyBuffer, nullptr) << "the reply buffer outlives the exchange";
        EXPECT_EQ(platform_test::LiveAllocations(), liveAllocationsBefore) << "heap blocks left behind";
    }
    return status;
}
