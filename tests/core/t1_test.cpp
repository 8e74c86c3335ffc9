// The T=1 engine driven block by block against a scripted card: every block the engine builds is
// compared with what the card expects, and the card's answers steer the protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <platform_test.h>

#include "t1.h"
#include "t1_card_support.h"

namespace {

// The shortest response body, two bytes. It ends most successful scripts, so the expected output
// of such an exchange is the header followed by these two bytes.
const Bytes SW_OK = HexBytes("90 00");
// Five bytes, so the command fits one I-block at the default IFSC of 32, and the scripts that use
// it contain no command chaining.
const Bytes READ_BINARY = HexBytes("00 B0 00 00 02");

// Blocks of the scripted card's protocol; `edc` picks LRC or CRC.
Bytes IBlock(UCHAR sequence, bool more, const Bytes& inf, Edc edc = Edc::Lrc, UCHAR nad = 0) {
    // Bit 6 of the PCB is N(S) and bit 5 says that more blocks follow: sequence 1 with more gives
    // 0x40 | 0x20 = 0x60. `sequence` must be 0 or 1, because 2 would shift into bit 7 and turn the
    // I-block into an R-block.
    return T1Block(nad, static_cast<UCHAR>(sequence << 6 | (more ? 0x20 : 0)), inf, edc);
}

// `sequence` is N(R), the number of the I-block the sender expects next, placed in bit 4. Error 0
// acknowledges or asks for a repeat, 1 reports a wrong EDC and 2 any other fault: N(R) 1 with
// error 2 gives 0x80 | 0x10 | 0x02 = 0x92.
Bytes RBlock(UCHAR sequence, UCHAR error = 0, Edc edc = Edc::Lrc, UCHAR nad = 0) {
    return T1Block(nad, static_cast<UCHAR>(0x80 | sequence << 4 | error), {}, edc);
}

// Takes the whole PCB, since an S-block has no sequence number. A response is its request with bit
// 0x20 set, as in 0xC1 and 0xE1 for the IFS exchange.
Bytes SBlock(UCHAR pcb, const Bytes& inf = {}, Edc edc = Edc::Lrc) {
    return T1Block(0, pcb, inf, edc);
}

// Flips one bit in the last epilogue byte of a copy. The length stays right, so the engine must
// report an EDC error and not the "other" error that a wrong length brings. The block must not be
// empty.
Bytes Corrupted(Bytes block) {
    block.back() ^= 0x01;
    return block;
}

// There is no range check: `from + count` must not exceed the size of `bytes`.
Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// The expected output for a request with the default header: the engine puts the header back in
// front of the response, so SW_OK comes back as 8 + 2 = 10 bytes.
Bytes Reply(const Bytes& response) {
    return Concat(T1Header(), response);
}

// A command sent in blocks of `blockSize`, every chained block acknowledged, and the last one
// answered with `answer`.
std::vector<CardTurn> ChainedCommand(const Bytes& command, size_t blockSize, UCHAR firstSequence,
                                     const Bytes& answer) {
    // With 300 bytes and a block size of 32 this yields ten turns: nine full blocks and one of 12,
    // numbered 0, 1, 0 and so on up to 1. An empty command yields no turns, so `answer` would not
    // be sent at all.
    std::vector<CardTurn> turns;
    UCHAR sequence = firstSequence;
    for (size_t sent = 0; sent < command.size(); sent += blockSize) {
        const size_t length = std::min(blockSize, command.size() - sent);
        // False as soon as the block reaches the end of the command, so a length that is a
        // multiple of the block size ends with a full block and not with an empty one.
        const bool more = sent + length < command.size();
        turns.push_back({IBlock(sequence, more, Slice(command, sent, length)),
                         more ? RBlock(static_cast<UCHAR>(sequence ^ 1)) : answer});
        // I-block numbers alternate between 0 and 1. The acknowledgement above already carries
        // this next number, because N(R) names the block the card now waits for.
        sequence ^= 1;
    }
    return turns;
}

// Three damaged answers to `block`: the third brings S(RESYNCH request).
std::vector<CardTurn> ThreeBadAnswers(const Bytes& block, UCHAR cardSequence) {
    // `cardSequence` is the N(S) the engine awaits from the card. It also appears as N(R) in the
    // error R-blocks, so a wrong value here makes the comparison with the engine's blocks fail.
    const Bytes damaged = Corrupted(IBlock(cardSequence, false, SW_OK));
    const Bytes edcError = RBlock(cardSequence, 1);
    // The command goes out once, and the first two damaged answers each bring an R-block. The
    // answer to the second R-block is the third failure, so the caller's next turn has to start
    // with the resynchronisation.
    return {{block, damaged}, {edcError, damaged}, {edcError, damaged}};
}

// NAD 0, PCB, LEN 0, then the LRC, which is the XOR of the bytes before it and so equals the PCB.
const Bytes RESYNCH_REQUEST = HexBytes("00 C0 00 C0");
const Bytes RESYNCH_RESPONSE = HexBytes("00 E0 00 E0");
// The IFS negotiation that follows a resynchronisation opening an exchange.
const CardTurn IFS_NEGOTIATION = {HexBytes("00 C1 01 FE 3E"), HexBytes("00 E1 01 FE 1E")};

// Lets a script mix the turns of helpers such as ThreeBadAnswers with turns written out by hand.
// The order of the parts is the order on the line.
std::vector<CardTurn> Join(std::vector<std::vector<CardTurn>> parts) {
    std::vector<CardTurn> joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// One request and the card's script for it. A turn pairs the block the engine must send with the
// card's answer. `output` is compared for STATUS_SUCCESS alone, so failing cases leave it empty.
struct ExchangeCase {
    Bytes apdu;
    std::vector<CardTurn> card;
    NTSTATUS status;
    Bytes output;  // the whole output (header and response) when the exchange succeeds
    // Room for the header and the short responses of most scripts. The scenarios about output size
    // replace it, for example with 200 or 10.
    DWORD outputLength = 300;
    Bytes header = T1Header();
};

// The exchanges run in order on one bench, so state and sequence numbers carry over. A second
// exchange therefore shows what the first one left behind, for instance whether its command goes
// out with N(S) 0 or 1.
struct Scenario {
    std::string name;
    std::function<void(ReaderContext&)> prepare;  // empty: the card was just reset
    std::vector<ExchangeCase> exchanges;
    // Sets the card's convention and is also passed to the bench, so that the script itself stays
    // in plain byte values.
    bool inverse = false;
    std::function<void(const T1Bench&)> check = {};  // after the last exchange
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Scenario. Without it a failure would print the object's raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// Skips the IFS negotiation that follows a reset, so the first expected block is the command's
// I-block.
void AtExchangeStart(ReaderContext& context) {
    context.t1.state = T1_STATE_START;
}

// At the start of an exchange, both sequence numbers 1 (as after one exchange).
void WithSequenceNumbersOne(ReaderContext& context) {
    context.t1.state = T1_STATE_START;
    // Starting from 1 makes a resynchronisation visible: the command goes out with N(S) 1 before
    // it and with N(S) 0 after it. Had both started at 0, a missed reset of the numbers would go
    // unnoticed.
    context.t1.ownSequence = 1;
    context.t1.cardSequence = 1;
}

// 254 is the largest INF field a T=1 block may have. A command of 300 bytes then takes two blocks,
// 254 + 46.
void WithIfsc254(ReaderContext& context) {
    context.t1.state = T1_STATE_START;
    context.cardCaps.ifsc = 254;
}

// Leaves the engine state alone. Used by itself after a reset, it makes the IFS negotiation run
// with CRC epilogues as well.
void WithCrc(ReaderContext& context) {
    context.cardCaps.edc = T1_EDC_CRC;
}

// A malformed S-block request from the card ends the exchange as a protocol error.
Scenario BadCardRequest(const std::string& name, const Bytes& request) {
    // The second exchange expects N(S) 0 again on both sides: the card's S-block did not
    // acknowledge the first command, and no I-block of the card was accepted.
    return {name,
            AtExchangeStart,
            {{READ_BINARY, {{IBlock(0, false, READ_BINARY), request}}, STATUS_DEVICE_PROTOCOL_ERROR, {}},
             // The engine is ready for the next exchange.
             {READ_BINARY, {{IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}}, STATUS_SUCCESS,
              Reply(SW_OK)}}};
}

// Builds the table of scripts. In each inner pair the left block is what the engine must send and
// the right one is what the card answers. The names become test names, so they must be unique and
// made of letters, digits and underscores.
std::vector<Scenario> Scenarios() {
    // Cut into 254 + 46 at IFSC 254, and into nine blocks of 32 and one of 12 at the default size.
    const Bytes command300 = CountingBytes(300);
    // Long enough to show a change of block size in mid-command: 254 bytes go out first, the card
    // then asks for 0x80, and the rest follows as 128 + 18.
    const Bytes command400 = CountingBytes(400, 0x40);
    // One full block of 32 and one of 8, the shortest kind of chain at the default IFSC.
    const Bytes command40 = CountingBytes(40, 0x80);
    // Each part alone fits the 200-byte output behind the 8-byte header (158 bytes), but both
    // together need 308. The overflow therefore shows up when the second part arrives.
    const Bytes part1 = CountingBytes(150, 1);
    const Bytes part2 = CountingBytes(150, 2);
    // A 12-byte header: its length field at offset 4 holds 0x0C, and the element 81 01 21 behind
    // the basic 8 bytes carries the node address 0x21 at offset 10. The last byte pads the header
    // to a multiple of four.
    const Bytes nadHeader = HexBytes("02 00 00 00 0C 00 00 00 81 01 21 00");
    Bytes nadReply = Concat(nadHeader, SW_OK);
    // The card answers from the other direction, so its blocks carry 0x21 with the two halves
    // swapped. The returned header must show this address and not the one that was sent.
    nadReply[10] = 0x12;

    return {
        {"FirstExchangeAfterResetNegotiatesIfsOnce",
         {},
         {{READ_BINARY,
           {{HexBytes("00 C1 01 FE 3E"), HexBytes("00 E1 01 FE 1E")},
            {IBlock(0, false, READ_BINARY), HexBytes("00 00 02 90 00 92")}},
           STATUS_SUCCESS,
           Reply(SW_OK)},
          {READ_BINARY, {{IBlock(1, false, READ_BINARY), IBlock(1, false, SW_OK)}}, STATUS_SUCCESS, Reply(SW_OK)}},
         false,
         [](const T1Bench& bench) {
             // Two exchanges, each with one I-block per side, toggle both numbers twice, 0 to 1 to
             // 0. The S-blocks of the IFS negotiation do not count.
             EXPECT_EQ(bench.context.t1.state, T1_STATE_START);
             EXPECT_EQ(bench.context.t1.ownSequence, 0);
             EXPECT_EQ(bench.context.t1.cardSequence, 0);
         }},
        {"CommandChainedAtIfsc254",
         WithIfsc254,
         {{command300,
           {{IBlock(0, true, Slice(command300, 0, 254)), RBlock(1)},
            {IBlock(1, false, Slice(command300, 254, 46)), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"RepeatRequestsWhileChaining",
         WithIfsc254,
         {{command300,
           {{IBlock(0, true, Slice(command300, 0, 254)), RBlock(0)},
            {IBlock(0, true, Slice(command300, 0, 254)), RBlock(0)},
            {IBlock(0, true, Slice(command300, 0, 254)), RBlock(1)},
            {IBlock(1, false, Slice(command300, 254, 46)), RBlock(1)},
            {IBlock(1, false, Slice(command300, 254, 46)), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"CommandChainedAtDefaultIfsc",
         AtExchangeStart,
         {{command300, ChainedCommand(command300, 32, 0, IBlock(0, false, SW_OK)), STATUS_SUCCESS, Reply(SW_OK)}}},
        {"ChainedResponse",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), IBlock(0, true, HexBytes("01 02 03"))},
            {HexBytes("00 90 00 90"), IBlock(1, false, HexBytes("04 05 90 00"))}},
           STATUS_SUCCESS,
           Reply(HexBytes("01 02 03 04 05 90 00"))},
          // Only the first part acknowledged the command: the next one goes out as N(S) 1.
          {READ_BINARY, {{IBlock(1, false, READ_BINARY), IBlock(0, false, SW_OK)}}, STATUS_SUCCESS, Reply(SW_OK)}}},
        {"CardAsksForMoreTime",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), HexBytes("00 C3 01 03 C1")},
            {HexBytes("00 E3 01 03 E1"), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}},
         false,
         [](const T1Bench& bench) { EXPECT_EQ(bench.wtxAfterAnswer, (std::vector<UCHAR>{3, 0})); }},
        {"CardIfsRequestHoldsForItsExchangeOnly",
         WithIfsc254,
         {{command400,
           {{IBlock(0, true, Slice(command400, 0, 254)), SBlock(0xC1, {0x80})},
            {SBlock(0xE1, {0x80}), RBlock(1)},
            {IBlock(1, true, Slice(command400, 254, 128)), RBlock(0)},
            {IBlock(0, false, Slice(command400, 382, 18)), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)},
          {command300,
           {{IBlock(1, true, Slice(command300, 0, 254)), RBlock(0)},
            {IBlock(0, false, Slice(command300, 254, 46)), IBlock(1, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"CardIfsRequestBeforeTheResponse",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), SBlock(0xC1, {0x20})}, {SBlock(0xE1, {0x20}), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        BadCardRequest("CardIfsZeroIsAProtocolError", SBlock(0xC1, {0x00})),
        BadCardRequest("CardIfs255IsAProtocolError", SBlock(0xC1, {0xFF})),
        BadCardRequest("CardIfsWithoutValueIsAProtocolError", SBlock(0xC1)),
        BadCardRequest("CardIfsOfTwoBytesIsAProtocolError", SBlock(0xC1, {0x20, 0x20})),
        // Without its byte the check byte would be taken for the multiplier.
        BadCardRequest("CardWtxWithoutValueIsAProtocolError", SBlock(0xC3)),
        BadCardRequest("CardWtxOfTwoBytesIsAProtocolError", SBlock(0xC3, {0x03, 0x03})),
        {"WrongEdcGetsEdcErrorRBlock",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), Corrupted(IBlock(0, false, SW_OK))},
            {HexBytes("00 81 00 81"), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)},
          {READ_BINARY,
           {{IBlock(1, false, READ_BINARY), Corrupted(IBlock(1, false, SW_OK))},
            {HexBytes("00 91 00 91"), IBlock(1, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"WrongLengthGetsOtherErrorRBlock",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), HexBytes("00 00 03 90 00 93")},
            {HexBytes("00 82 00 82"), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)},
          {READ_BINARY,
           {{IBlock(1, false, READ_BINARY), HexBytes("00 40")}, {HexBytes("00 92 00 92"), IBlock(1, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"SilentCardIsADamagedBlock",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), {}, true}, {RBlock(0, 2), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"WrongSequenceGetsOtherErrorRBlock",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), IBlock(1, false, SW_OK)}, {RBlock(0, 2), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"CardAsksToRepeatTheLastBlock",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), RBlock(0)}, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"AcknowledgementWithoutChainingAsksForTheBlockAgain",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), RBlock(1)}, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"ThreeBadAnswersResynchronise",
         WithSequenceNumbersOne,
         {{READ_BINARY,
           Join({ThreeBadAnswers(IBlock(1, false, READ_BINARY), 1),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE},
                  {IBlock(0, false, READ_BINARY), IBlock(0, true, HexBytes("01"))},
                  {RBlock(1), IBlock(1, false, SW_OK)}}}),
           STATUS_SUCCESS,
           Reply(HexBytes("01 90 00"))}}},
        {"ResynchronisationsAreCountedPerExchange",
         AtExchangeStart,
         {{READ_BINARY,
           Join({ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE}},
                 ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE}, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}}}),
           STATUS_SUCCESS,
           Reply(SW_OK)},
          {READ_BINARY,
           Join({ThreeBadAnswers(IBlock(1, false, READ_BINARY), 1),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE}},
                 ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE}, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}}}),
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"DamagedPartsOfAChainedResponse",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), Corrupted(IBlock(0, true, HexBytes("01")))},
            {RBlock(0, 1), IBlock(0, true, HexBytes("01"))},
            {RBlock(1), Corrupted(IBlock(1, false, SW_OK))},
            {RBlock(1, 1), Corrupted(IBlock(1, false, SW_OK))},
            {RBlock(1, 1), IBlock(1, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(HexBytes("01 90 00"))},
          {READ_BINARY, {{IBlock(1, false, READ_BINARY), IBlock(0, false, SW_OK)}}, STATUS_SUCCESS, Reply(SW_OK)}}},
        {"ThreeRepeatRequestsResynchronise",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), RBlock(0)},
            {IBlock(0, false, READ_BINARY), RBlock(0)},
            {IBlock(0, false, READ_BINARY), RBlock(0)},
            {RESYNCH_REQUEST, RESYNCH_RESPONSE},
            {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"ThirdResynchronisationFailsTheExchange",
         AtExchangeStart,
         {{READ_BINARY,
           Join({ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE}},
                 ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0),
                 {{RESYNCH_REQUEST, RESYNCH_RESPONSE}},
                 ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0)}),
           STATUS_DEVICE_PROTOCOL_ERROR,
           {}}}},
        {"DamagedResynchResponsesCountAsResynchronisations",
         AtExchangeStart,
         {{READ_BINARY,
           Join({ThreeBadAnswers(IBlock(0, false, READ_BINARY), 0),
                 {{RESYNCH_REQUEST, Corrupted(RESYNCH_RESPONSE)}, {RESYNCH_REQUEST, Corrupted(RESYNCH_RESPONSE)}}}),
           STATUS_DEVICE_PROTOCOL_ERROR,
           {}}}},
        {"UnexpectedAnswerToResynch",
         WithSequenceNumbersOne,
         {{READ_BINARY,
           Join({ThreeBadAnswers(IBlock(1, false, READ_BINARY), 1), {{RESYNCH_REQUEST, IBlock(1, false, SW_OK)}}}),
           STATUS_DEVICE_PROTOCOL_ERROR,
           {}},
          // The card has not confirmed the resynchronisation: the next exchange asks for it again.
          {READ_BINARY,
           {{RESYNCH_REQUEST, RESYNCH_RESPONSE}, IFS_NEGOTIATION, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        // The card takes the RESYNCH request (its sequence numbers are 0 again) but its responses
        // are lost. Had the next exchange gone on with the driver's old N(S) for the card (1), it
        // would ask for the card's first part again with R(N(R) = 1), which a card reads as the
        // acknowledgement of that part: the part would be missing from a response called complete.
        {"UnconfirmedResynchronisationOpensTheNextExchange",
         WithSequenceNumbersOne,
         {{READ_BINARY,
           Join({ThreeBadAnswers(IBlock(1, false, READ_BINARY), 1),
                 {{RESYNCH_REQUEST, Corrupted(RESYNCH_RESPONSE)}, {RESYNCH_REQUEST, Corrupted(RESYNCH_RESPONSE)}}}),
           STATUS_DEVICE_PROTOCOL_ERROR,
           {}},
          {READ_BINARY,
           {{RESYNCH_REQUEST, RESYNCH_RESPONSE},
            IFS_NEGOTIATION,
            {IBlock(0, false, READ_BINARY), IBlock(0, true, HexBytes("01"))},
            {RBlock(1), IBlock(1, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(HexBytes("01 90 00"))}}},
        // The card reports an I-block with an unexpected N(S), R(N(R) = 1, other error), as it does
        // when the sequence numbers are out of step: the chained part is sent again, never the
        // next one, and three such reports bring a resynchronisation.
        {"ErrorReportIsNoAcknowledgement",
         AtExchangeStart,
         {{command40,
           {{IBlock(0, true, Slice(command40, 0, 32)), RBlock(1, 2)},
            {IBlock(0, true, Slice(command40, 0, 32)), RBlock(1, 2)},
            {IBlock(0, true, Slice(command40, 0, 32)), RBlock(1, 2)},
            {RESYNCH_REQUEST, RESYNCH_RESPONSE},
            {IBlock(0, true, Slice(command40, 0, 32)), RBlock(1)},
            {IBlock(1, false, Slice(command40, 32, 8)), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"VppErrorIsAPowerFailure",
         AtExchangeStart,
         {{READ_BINARY, {{IBlock(0, false, READ_BINARY), HexBytes("00 E4 00 E4")}}, STATUS_DEVICE_POWER_FAILURE, {}}}},
        {"UnknownPcbIsAProtocolError",
         AtExchangeStart,
         {{READ_BINARY, {{IBlock(0, false, READ_BINARY), SBlock(0xC5)}}, STATUS_DEVICE_PROTOCOL_ERROR, {}}}},
        {"ResponseLargerThanOutput",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), IBlock(0, true, part1)}, {RBlock(1), IBlock(1, false, part2)}},
           STATUS_BUFFER_TOO_SMALL,
           {},
           200}},
         false,
         [](const T1Bench& bench) {
             EXPECT_EQ(bench.bytesReturned, 0u);
             // The output buffer must still hold its 0xAA pattern over the full 200 bytes. The
             // first part would have fitted, so this fails if the engine writes parts out as they
             // arrive.
             EXPECT_EQ(bench.RawOutput(), Bytes(200, 0xAA)) << "nothing may reach the output";
         }},
        {"ResponseFillsTheSmallestOutput",
         AtExchangeStart,
         {{READ_BINARY, {{IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}}, STATUS_SUCCESS, Reply(SW_OK), 10}}},
        {"NodeAddressCarriedInLongHeader",
         AtExchangeStart,
         {{command40,
           {{IBlock(0, true, Slice(command40, 0, 32), Edc::Lrc, 0x21), RBlock(1, 0, Edc::Lrc, 0x12)},
            {IBlock(1, false, Slice(command40, 32, 8)), IBlock(0, false, SW_OK, Edc::Lrc, 0x12)}},
           STATUS_SUCCESS,
           nadReply,
           300,
           nadHeader}}},
        {"CardDeclinesIfsRequest",
         {},
         {{READ_BINARY,
           {{SBlock(0xC1, {0xFE}), HexBytes("00 82 00 82")}, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"UnfinishedIfsNegotiationResumesNextExchange",
         {},
         {{READ_BINARY,
           {{SBlock(0xC1, {0xFE}), Corrupted(SBlock(0xE1, {0xFE}))}, {RBlock(0, 1), IBlock(0, false, SW_OK)}},
           STATUS_DEVICE_PROTOCOL_ERROR,
           {}},
          {READ_BINARY,
           {{SBlock(0xC1, {0xFE}), SBlock(0xE1, {0xFE})}, {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"CardAbortRestartsTheCommand",
         AtExchangeStart,
         {{READ_BINARY,
           {{IBlock(0, false, READ_BINARY), SBlock(0xC2)},
            {SBlock(0xE2), RBlock(0)},
            {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"CrcEpilogues",
         WithCrc,
         {{READ_BINARY,
           {{HexBytes("00 C1 01 FE EC D1"), SBlock(0xE1, {0xFE}, Edc::Crc)},
            {IBlock(0, false, READ_BINARY, Edc::Crc), HexBytes("00 00 02 90 00 C0 CD")}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"CrcCoversFullSizeBlocks",
         [](ReaderContext& context) {
             // Both settings together give the largest frame, 3 + 254 + 2 = 259 bytes. The start
             // state set here also keeps an IFS negotiation from coming first.
             WithIfsc254(context);
             WithCrc(context);
         },
         {{command300,
           {{IBlock(0, true, Slice(command300, 0, 254), Edc::Crc), RBlock(1, 0, Edc::Crc)},
            {IBlock(1, false, Slice(command300, 254, 46), Edc::Crc), Corrupted(IBlock(0, false, SW_OK, Edc::Crc))},
            {RBlock(0, 1, Edc::Crc), IBlock(0, false, SW_OK, Edc::Crc)}},
           STATUS_SUCCESS,
           Reply(SW_OK)}}},
        {"InverseConventionOnTheLine",
         {},
         {{READ_BINARY,
           {{SBlock(0xC1, {0xFE}), SBlock(0xE1, {0xFE})},
            {IBlock(0, false, READ_BINARY), IBlock(0, true, HexBytes("01 02"))},
            {RBlock(1), IBlock(1, false, SW_OK)}},
           STATUS_SUCCESS,
           Reply(HexBytes("01 02 90 00"))}},
         true,
         [](const T1Bench& bench) {
             // On the line each byte is complemented and its bit order reversed: 0xC1 becomes 0x3E
             // and then 0x7C. These five bytes are the converted form of 00 C1 01 FE 3E, epilogue
             // included.
             EXPECT_EQ(ToHex(bench.sentBlocks.front()), ToHex(HexBytes("FF 7C 7F 80 83")));
         }},
    };
}

// The fixture holds nothing. Each scenario creates its bench in the test body, so no scenario sees
// what another one left.
class T1ScenarioTest : public ::testing::TestWithParam<Scenario> {};

// Sets up the card, plays the exchanges one after another on the same bench, checks after each
// that the engine can start again, and runs the scenario's own check last.
TEST_P(T1ScenarioTest, RunsAsScripted) {
    const Scenario& scenario = GetParam();
    T1Bench bench;
    if (scenario.inverse) {
        // Must be set before the first exchange, since the very first block already goes out
        // converted.
        bench.context.cardCaps.inverseConvention = 1;
    }
    // Calling an empty std::function throws std::bad_function_call, so the scenarios that start
    // right after a reset are skipped here.
    if (scenario.prepare) {
        scenario.prepare(bench.context);
    }
    for (size_t i = 0; i < scenario.exchanges.size(); ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        const ExchangeCase& exchange = scenario.exchanges[i];
        bench.SetRequest(exchange.header, exchange.apdu, exchange.outputLength);
        // An EXPECT and not an ASSERT: when one exchange goes wrong, the following ones still run
        // and show how far the error spreads.
        EXPECT_EQ(bench.Exchange(exchange.card, scenario.inverse), exchange.status);
        if (exchange.status == STATUS_SUCCESS) {
            EXPECT_EQ(ToHex(bench.Output()), ToHex(exchange.output));
        }
        // Checked after failed exchanges too. An engine may rest at the normal start, in an IFS
        // negotiation the card has not completed, or before a resynchronisation it has not
        // confirmed. Any other state would make the next request continue an exchange that has
        // ended.
        const DWORD state = bench.context.t1.state;
        EXPECT_TRUE(state == T1_STATE_START || state == T1_STATE_IFS || state == T1_STATE_RESYNCH_FIRST)
            << "the engine is not ready for a new exchange: state " << state;
    }
    if (scenario.check) {
        scenario.check(bench);
    }
}

// The name generator replaces the default numbering, so a failing test can be picked out by its
// scenario name in a filter.
INSTANTIATE_TEST_SUITE_P(Exchanges, T1ScenarioTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Requests the engine must refuse before it sends anything, and what it needs that it cannot get.
struct Refusal {
    // Text for the failure trace only; it takes no part in the checks.
    const char* name;
    Bytes header;
    DWORD outputLength;
    // How many of the next allocations are made to fail. Zero leaves the allocator alone, as in
    // the rows about sizes.
    unsigned failedAllocations;
    NTSTATUS status;
};

TEST(T1RequestTest, RefusedBeforeAnyBlock) {
    // The limits follow from the sizes: the default header and the command are 8 + 5 = 13 bytes,
    // so a header length of 0x0E reaches one byte too far. The output needs 8 bytes of header and
    // 2 of status word, so 9 is refused while 10 is accepted by a scenario above.
    const Refusal refusals[] = {
        {"header length below 8", HexBytes("02 00 00 00 07 00 00 00"), 300, 0, STATUS_INVALID_PARAMETER},
        {"header length beyond the input", HexBytes("02 00 00 00 0E 00 00 00"), 300, 0, STATUS_INVALID_PARAMETER},
        {"header length 0xFFFFFFFF", HexBytes("02 00 00 00 FF FF FF FF"), 300, 0, STATUS_INVALID_PARAMETER},
        {"output of 7 bytes", T1Header(), 7, 0, STATUS_BUFFER_TOO_SMALL},
        {"no room for a status word", T1Header(), 9, 0, STATUS_BUFFER_TOO_SMALL},
        {"no output", T1Header(), 0, 0, STATUS_BUFFER_TOO_SMALL},
        {"reply buffer not available", T1Header(), 300, 1, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // After a reset the first block would be an IFS request, at the start state an I-block.
        // The request has to be checked before either, so both states must give the same refusal.
        for (DWORD state : {T1_STATE_RESET, T1_STATE_START}) {
            T1Bench bench;
            bench.context.t1.state = state;
            bench.SetRequest(refusal.header, READ_BINARY, refusal.outputLength);
            // Taken after the request is set, so that whatever the bench allocates for itself does
            // not count as a leak of the engine.
            const long liveBefore = platform_test::LiveAllocations();
            // Armed directly before the call so that the engine's own allocation is the one that
            // fails.
            platform_test::FailNextAllocations(refusal.failedAllocations);
            EXPECT_EQ(BuildT1Block(&bench.context), refusal.status);
            // Disarmed at once, so that a failure left unused by an early refusal cannot hit a
            // later allocation.
            platform_test::FailNextAllocations(0);
            EXPECT_EQ(bench.context.sendLength, 0u);
            EXPECT_EQ(bench.context.t1.replyBuffer, nullptr);
            EXPECT_EQ(platform_test::LiveAllocations(), liveBefore);
        }
    }
}

TEST(T1RequestTest, TruncatedHeaderIsRefused) {
    T1Bench bench;
    // Six bytes cut the length field in half. Its visible bytes 08 00 would look like a valid
    // length of 8, so the engine has to check the input size before it relies on the field.
    bench.SetRequest(HexBytes("02 00 00 00 08 00"), {}, 300);
    EXPECT_EQ(BuildT1Block(&bench.context), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bench.context.sendLength, 0u);
}

// Starts a second request while the first one still waits for its answer. The new exchange must
// open with a resynchronisation and must not lose the reply buffer of the old one.
TEST(T1RequestTest, AbandonedExchangeRenegotiatesAndKeepsOneReplyBuffer) {
    T1Bench bench;
    bench.context.t1.state = T1_STATE_START;
    bench.SetCommand(READ_BINARY);
    // Counted before the first block is built, so the reply buffer of the abandoned exchange is
    // not part of the baseline.
    const long liveBefore = platform_test::LiveAllocations();
    ASSERT_EQ(BuildT1Block(&bench.context), STATUS_SUCCESS);  // its answer never comes

    // The card may have taken that I-block or not: the sequence numbers are set again first.
    bench.SetCommand(READ_BINARY);
    EXPECT_EQ(bench.Exchange({{RESYNCH_REQUEST, RESYNCH_RESPONSE},
                              IFS_NEGOTIATION,
                              {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}}),
              STATUS_SUCCESS);
    // If the second exchange simply replaced the pointer to the old reply buffer, the count would
    // end one higher than it began.
    EXPECT_EQ(platform_test::LiveAllocations(), liveBefore);
}

// The loop gave up after sending S(RESYNCH request) (a transfer error): the card may have reset its
// sequence numbers or not, so the next exchange opens with the request again.
TEST(T1RequestTest, LostAnswerToAResynchRequestOpensTheNextExchangeWithOne) {
    T1Bench bench;
    // Puts the engine directly where it stands when a RESYNCH request is due, without playing the
    // three bad answers that lead there.
    bench.context.t1.state = T1_STATE_RESYNCH;
    // A leftover number that must not survive: the card's final I-block has N(S) 0 and would be
    // rejected if the engine still expected 1.
    bench.context.t1.cardSequence = 1;
    bench.SetCommand(READ_BINARY);
    ASSERT_EQ(BuildT1Block(&bench.context), STATUS_SUCCESS);  // its answer never comes
    // Confirms that the lost block really was the RESYNCH request; otherwise the second half would
    // test a different situation.
    ASSERT_EQ(ToHex(Bytes(bench.context.sendBuffer, bench.context.sendBuffer + bench.context.sendLength)),
              ToHex(RESYNCH_REQUEST));

    bench.SetCommand(READ_BINARY);
    EXPECT_EQ(bench.Exchange({{RESYNCH_REQUEST, RESYNCH_RESPONSE},
                              IFS_NEGOTIATION,
                              {IBlock(0, false, READ_BINARY), IBlock(0, false, SW_OK)}}),
              STATUS_SUCCESS);
    EXPECT_EQ(ToHex(bench.Output()), ToHex(Reply(SW_OK)));
}

// Several faults in turn on one bench. Each step sets the fields it depends on, because the step
// before has changed them.
TEST(T1EngineStateTest, FaultsAreReportedWithoutABlock) {
    T1Bench bench;
    bench.SetCommand(READ_BINARY);

    // A value that is none of the engine's states. The call must fail without touching the send
    // length.
    bench.context.t1.state = 0x07;
    EXPECT_EQ(BuildT1Block(&bench.context), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(bench.context.sendLength, 0u);

    // An error R-block with no state to return to.
    bench.context.t1.exchangeOpen = 0;
    bench.context.t1.state = T1_STATE_R_BLOCK_DUE;
    bench.context.t1.rBlockError = T1_R_ERROR_EDC;
    // An error R-block is an interruption: the engine goes back to the saved state afterwards.
    // Zero names no such state, so the block cannot be built.
    bench.context.t1.savedState = 0;
    EXPECT_EQ(BuildT1Block(&bench.context), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(bench.context.sendLength, 0u);
    // The engine falls back to the start state, so this fault does not block the next request.
    EXPECT_EQ(bench.context.t1.state, T1_STATE_START);

    // A block received outside any exchange has nowhere to go.
    bench.context.receiveLength = 4;
    EXPECT_EQ(ReceiveT1Block(&bench.context), STATUS_INVALID_DEVICE_STATE);

    // A block that would not fit behind what the send buffer already holds.
    bench.context.t1.exchangeOpen = 0;
    bench.context.t1.state = T1_STATE_START;
    // Leaves room for 8 bytes, while the command's I-block needs 3 + 5 + 1 = 9. This is the
    // smallest overflow possible.
    bench.context.sendLength = TEST_FRAME_BUFFER_SIZE - 8;
    const long liveBefore = platform_test::LiveAllocations();
    EXPECT_EQ(BuildT1Block(&bench.context), STATUS_BUFFER_TOO_SMALL);
    // What was already in the send buffer still counts after the refusal, and no part of the new
    // block has been added to it.
    EXPECT_EQ(bench.context.sendLength, TEST_FRAME_BUFFER_SIZE - 8);
    EXPECT_EQ(platform_test::LiveAllocations(), liveBefore);
}

// An answer from a card gone wrong: bytes of any length, or a well-formed block with any of the
// PCBs that steer the engine (and some it does not know), mostly short, sometimes as long as allowed.
Bytes ArbitraryAnswer(std::mt19937& random, Edc edc) {
    // Both limits are inclusive, which matters where the result is used as an index or a length.
    auto uniform = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // One answer in four is raw bytes with no valid structure. Length 0 is possible and stands for
    // a silent card.
    if (uniform(0, 3) == 0) {
        const size_t length = static_cast<size_t>(uniform(0, TEST_FRAME_BUFFER_SIZE));
        return CountingBytes(length, static_cast<UCHAR>(uniform(0, 255)));
    }
    const UCHAR pcbs[] = {0x00, 0x40, 0x20, 0x60, 0x80, 0x90, 0x81, 0x92, 0xC0, 0xC1,
                          0xC2, 0xC3, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC5, 0x1F, 0xFF};
    // The table has one-byte elements, so sizeof gives their number, and subtracting 1 gives the
    // last valid index for the inclusive limit.
    const UCHAR pcb = pcbs[uniform(0, sizeof pcbs - 1)];
    // Three times in four the INF field has 0 to 2 bytes, around the single byte that IFS and WTX
    // requests need. Otherwise it may go up to 254, which fills the output quickly.
    const size_t infLength = static_cast<size_t>(uniform(0, 3) ? uniform(0, 2) : uniform(0, 254));
    // The epilogue is right, so the block passes the EDC check and its PCB reaches the protocol
    // logic. Random bytes alone would hardly ever get that far.
    return T1Block(0, pcb, CountingBytes(infLength, static_cast<UCHAR>(uniform(0, 255))), edc);
}

// STATUS_MORE_PROCESSING_REQUIRED asks for another block, and the other four end the exchange. A
// status outside this set means that an internal fault has leaked to the caller.
bool IsReceiveStatus(NTSTATUS status) {
    return status == STATUS_MORE_PROCESSING_REQUIRED || status == STATUS_SUCCESS ||
           status == STATUS_BUFFER_TOO_SMALL || status == STATUS_DEVICE_PROTOCOL_ERROR ||
           status == STATUS_DEVICE_POWER_FAILURE;
}

// Arbitrary answers against every kind of request: each call returns one of its statuses, every
// block built is well-formed, an ended exchange leaves no reply buffer, and nothing is read or
// written out of bounds (the sanitizer build watches that).
TEST(T1RobustnessTest, ArbitraryAnswersNeverBreakTheEngine) {
    // The fixed seed makes a failing run repeatable with the same build.
    std::mt19937 random(7);
    auto uniform = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // One bench serves all the exchanges, and the engine state is not reset in between. Each
    // request therefore starts from whatever the random answers left behind.
    T1Bench bench;
    ReaderContext& context = bench.context;
    const long liveBefore = platform_test::LiveAllocations();
    for (int exchange = 0; exchange < 1500; ++exchange) {
        context.cardCaps.edc = static_cast<UCHAR>(uniform(0, 1));
        context.cardCaps.inverseConvention = static_cast<UCHAR>(uniform(0, 1));
        // From one command byte per block up to the largest size. With an IFSC of 1 a long command
        // cannot finish within the turns below, which leads to the abandoned exchanges this test
        // also wants.
        context.cardCaps.ifsc = static_cast<UCHAR>(uniform(1, 254));
        // The output length starts at 8, so some requests have no room for a status word and are
        // refused when the first block is built.
        bench.SetCommand(CountingBytes(static_cast<size_t>(uniform(0, 600))), static_cast<DWORD>(uniform(8, 400)));
        const Edc edc = context.cardCaps.edc ? Edc::Crc : Edc::Lrc;
        const bool inverse = context.cardCaps.inverseConvention == 1;
        NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
        // A card may prolong an exchange again and again, for example by asking for more time, so
        // the number of turns is limited.
        for (int turn = 0; turn < 40 && status == STATUS_MORE_PROCESSING_REQUIRED; ++turn) {
            // BuildT1Block appends behind what the send buffer already holds, so the length has to
            // go back to 0 before each block.
            context.sendLength = 0;
            context.t1.nad = 0;
            status = BuildT1Block(&context);
            if (status != STATUS_SUCCESS) {
                // With valid headers, only an output that is too small or an R-block with no state
                // to return to may stop a block from being built. The status then also leads to
                // the reply buffer check after the loop.
                ASSERT_TRUE(status == STATUS_BUFFER_TOO_SMALL || status == STATUS_INTERNAL_ERROR) << std::hex << status;
                break;
            }
            Bytes block(context.sendBuffer, context.sendBuffer + context.sendLength);
            // Turns the bytes back to plain values first, because the length byte read below would
            // otherwise be the converted one.
            block = inverse ? InvertedBytes(block) : block;
            // Prologue, INF field and epilogue must add up exactly: a five-byte command makes 3 +
            // 5 + 1 = 9 bytes with LRC and 10 with CRC.
            ASSERT_EQ(block.size(), 3u + block[2] + (edc == Edc::Crc ? 2u : 1u));
            ASSERT_LE(block[2], 254);

            // The script side is always built in plain values and converted last, as the line
            // would deliver it for an inverse card.
            const Bytes answer = inverse ? InvertedBytes(ArbitraryAnswer(random, edc)) : ArbitraryAnswer(random, edc);
            std::copy(answer.begin(), answer.end(), context.receiveBuffer);
            context.receiveLength = static_cast<DWORD>(answer.size());
            status = ReceiveT1Block(&context);
            ASSERT_TRUE(IsReceiveStatus(status)) << std::hex << status;
            if (status == STATUS_SUCCESS) {
                // A success returns at least the 8-byte header and does not exceed the output the
                // caller offered.
                ASSERT_GE(bench.bytesReturned, 8u);
                ASSERT_LE(bench.bytesReturned, context.ioRequest.outputLength);
            }
        }
        if (status == STATUS_MORE_PROCESSING_REQUIRED) {
            // The loop gives up in the middle: one more block goes out whose answer never comes.
            context.sendLength = 0;
            // The status is ignored, since either result will do. The exchange stays open with its
            // reply buffer, so the next request has to cope with an abandoned one.
            BuildT1Block(&context);
        } else {
            ASSERT_EQ(context.t1.replyBuffer, nullptr);
        }
    }
    // The last exchange may have been abandoned and still own its reply buffer, which no later
    // request would release. LocalFree accepts a null pointer, so no test is needed.
    LocalFree(context.t1.replyBuffer);
    context.t1.replyBuffer = nullptr;
    // A buffer lost in any of the 1500 exchanges would show here as a higher count.
    EXPECT_EQ(platform_test::LiveAllocations(), liveBefore);
}

// Compares with bytes written out by hand, so an error shared by the engine and the block helpers
// cannot hide. The LRC can be checked by eye: 00 ^ C1 ^ 01 ^ FE = 3E.
TEST(T1EpilogueTest, KnownValues) {
    struct Known {
        const char* block;
        Edc edc;
        const char* epilogue;
    };
    const Known cases[] = {
        {"00 C1 01 FE", Edc::Lrc, "3E"},
        {"00 E3 01 03", Edc::Lrc, "E1"},
        {"00 C1 01 FE", Edc::Crc, "EC D1"},
        {"00 00 02 90 00", Edc::Crc, "C0 CD"},
    };
    for (const Known& known : cases) {
        SCOPED_TRACE(known.block);
        Bytes block = HexBytes(known.block);
        const Bytes epilogue = HexBytes(known.epilogue);
        const size_t covered = block.size();
        const UCHAR kind = known.edc == Edc::Crc ? T1_EDC_CRC : 0;
        // Adds room for the longer epilogue, the two CRC bytes. The filler 0x55 occurs in none of
        // the expected epilogues, so a byte that was not written is noticed.
        block.resize(covered + 2, 0x55);
        // FALSE writes the epilogue behind the block and TRUE compares it with what stands there.
        // The function gets no size and finds the place through the LEN byte, so that byte must be
        // right.
        EXPECT_TRUE(T1Epilogue(block.data(), kind, FALSE));
        EXPECT_EQ(ToHex(Slice(block, covered, epilogue.size())), ToHex(epilogue));
        EXPECT_TRUE(T1Epilogue(block.data(), kind, TRUE));
    }
}

// 0xBB3D is the well-known check value of the reflected CRC-16 with polynomial 0x8005 and initial
// value 0. It pins down the algorithm independently of any block layout.
TEST(T1EpilogueTest, CrcCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(T1Crc(reinterpret_cast<const UCHAR*>(text.data()), static_cast<DWORD>(text.size())), 0xBB3D);
}

// The largest block: the epilogue covers all 257 bytes, and any single flipped bit is seen.
TEST(T1EpilogueTest, VerifyDetectsEveryFlippedBitOfALargestBlock) {
    for (Edc edc : {Edc::Lrc, Edc::Crc}) {
        const UCHAR kind = edc == Edc::Crc ? T1_EDC_CRC : 0;
        Bytes block = T1Block(0x00, 0x20, CountingBytes(254, 0x33), edc);
        EXPECT_TRUE(T1Epilogue(block.data(), kind, TRUE));
        // The flips start at the INF field. Byte 2 is LEN, which tells the function where the
        // epilogue stands: flipping its lowest bit turns 254 into 255 and would make it read past
        // the end of the block.
        for (size_t byte = 3; byte < block.size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                block[byte] ^= static_cast<UCHAR>(1 << bit);
                EXPECT_FALSE(T1Epilogue(block.data(), kind, TRUE)) << "byte " << byte << " bit " << bit;
                // The same XOR again restores the bit, so each check sees exactly one wrong bit.
                block[byte] ^= static_cast<UCHAR>(1 << bit);
            }
        }
    }
}

TEST(T1AddCheckedTest, SumsOrReportsOverflow) {
    struct Case {
        DWORD a, b, c;
        LONG result;
        DWORD sum;
    };
    // The overflow is placed in the first addition in one row and in the second in others:
    // 0xFFFFFFF0 + 0x0F still fits as 0xFFFFFFFF, and adding 1 goes over. In the last row a plain
    // sum would wrap to 8 and look like a valid small length.
    const Case cases[] = {
        {1, 2, 3, 0, 6},
        {0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF},
        {0xFFFFFFFF, 1, 0, INTSAFE_E_ARITHMETIC_OVERFLOW, 0xFFFFFFFF},
        {0xFFFFFFF0, 0x0F, 1, INTSAFE_E_ARITHMETIC_OVERFLOW, 0xFFFFFFFF},
        {8, 0xFFFFFFF0, 0x10, INTSAFE_E_ARITHMETIC_OVERFLOW, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a call that leaves the sum unwritten fails. On
        // overflow the sum must be 0xFFFFFFFF, which no later size check can mistake for a small
        // length.
        DWORD sum = 12345;
        EXPECT_EQ(AddChecked(c.a, c.b, c.c, &sum), c.result) << c.a << " + " << c.b << " + " << c.c;
        EXPECT_EQ(sum, c.sum);
    }
}

}  // namespace
