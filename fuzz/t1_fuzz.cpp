// The T=1 block engine over whole exchanges, driven the way the reader's exchange loop drives it,
// with every answer of the card taken from the input: raw bytes of any length (bad frames), a
// well-framed block with any NAD, PCB and INF (I-blocks with chaining, R-blocks, S-blocks), or
// silence (a bulk-in time-out, which hands the engine the whole receive buffer). Several
// exchanges run on one context so the state carried between them is exercised too.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "platform_test.h"
#include "t1.h"
#include "t1_exchange.h"

namespace {

const DWORD kFrameBufferSize = 288;
const int kMaxExchanges = 3;
// A card may ask for more time forever; the loop gives up after this many blocks.
const int kMaxBlocksPerExchange = 80;
const uint8_t kHeaderT1[8] = {0x02, 0, 0, 0, 0x08, 0, 0, 0};
const uint8_t kHeaderWithNad[12] = {0x02, 0, 0, 0, 0x0C, 0, 0, 0, 0x81, 0x01, 0x00, 0x00};

struct Bench {
    ReaderContext context;
    UCHAR sendBuffer[kFrameBufferSize];
    UCHAR receiveBuffer[kFrameBufferSize];
    std::vector<uint8_t> request;
    std::vector<uint8_t> output;
    DWORD bytesReturned = 0;
};

void SetUpContext(Bench& bench, FuzzInput& input) {
    std::memset(&bench.context, 0, sizeof(bench.context));
    ReaderContext& context = bench.context;
    context.sendBuffer = bench.sendBuffer;
    context.sendBufferSize = kFrameBufferSize;
    context.receiveBuffer = bench.receiveBuffer;
    context.receiveBufferSize = kFrameBufferSize;
    context.cardCaps.activeProtocol = SCARD_PROTOCOL_T1;
    context.cardCaps.ifsc = input.Byte();
    context.cardCaps.edc = input.Byte() & T1_EDC_CRC;
    context.cardCaps.bwt = input.Word();
    // The IFSD the driver offers: the reader's maxIfsd when it lies in 1..253, else 254.
    const uint8_t ifsd = input.Byte();
    context.t1.ifsd = ifsd >= 1 && ifsd <= 253 ? ifsd : 254;
    context.t1.state = input.Flag() ? T1_STATE_RESET : T1_STATE_START;
}

// The transmit request: the T=1 header (or one carrying a NAD), the APDU, and the output buffer
// (none at all, or up to 600 bytes).
void SetRequest(Bench& bench, FuzzInput& input) {
    const uint8_t shape = input.Byte();
    bench.request.clear();
    if (shape & 1) {
        bench.request.assign(kHeaderWithNad, kHeaderWithNad + sizeof(kHeaderWithNad));
        bench.request[10] = input.Byte();
    } else {
        bench.request.assign(kHeaderT1, kHeaderT1 + sizeof(kHeaderT1));
    }
    const size_t apduLength = (shape & 2) ? input.Word() % 1100 : input.Byte();
    std::vector<uint8_t> apdu = input.Bytes(apduLength);
    apdu.resize(apduLength, 0x5A);
    bench.request.insert(bench.request.end(), apdu.begin(), apdu.end());
    bench.output.assign((shape & 4) ? 0 : input.Word() % 600, 0xAA);
    bench.bytesReturned = 0;
    IoRequest& request = bench.context.ioRequest;
    request.ioControlCode = IOCTL_SMARTCARD_TRANSMIT;
    request.inputBuffer = bench.request.data();
    request.inputLength = static_cast<DWORD>(bench.request.size());
    request.outputBuffer = bench.output.empty() ? nullptr : bench.output.data();
    request.outputLength = static_cast<DWORD>(bench.output.size());
    request.bytesReturned = &bench.bytesReturned;
}

// Puts the card's next answer into the receive buffer.
void CardAnswers(Bench& bench, FuzzInput& input) {
    ReaderContext& context = bench.context;
    const uint8_t kind = input.Byte();
    if (kind < 0x20) {  // silence: the whole buffer, longer than any block
        context.receiveLength = context.receiveBufferSize;
        return;
    }
    if (kind < 0x60) {  // raw bytes
        std::vector<uint8_t> raw = input.Bytes(input.Word() % (kFrameBufferSize + 1));
        if (!raw.empty()) {
            std::memcpy(bench.receiveBuffer, raw.data(), raw.size());
        }
        context.receiveLength = static_cast<DWORD>(raw.size());
        return;
    }
    // A block with a correct epilogue; a LEN that does not match the INF now and then.
    const uint8_t nad = (kind & 1) ? input.Byte() : 0;
    const uint8_t pcb = input.Byte();
    std::vector<uint8_t> inf = input.Bytes(input.Byte() % (T1_MAX_INF_SIZE + 1));
    bench.receiveBuffer[0] = nad;
    bench.receiveBuffer[1] = pcb;
    bench.receiveBuffer[2] = static_cast<UCHAR>(inf.size());
    if (!inf.empty()) {
        std::memcpy(bench.receiveBuffer + T1_PROLOGUE_SIZE, inf.data(), inf.size());
    }
    T1Epilogue(bench.receiveBuffer, context.cardCaps.edc, FALSE);
    context.receiveLength = static_cast<DWORD>(T1_PROLOGUE_SIZE + inf.size() + T1EpilogueSize(&context));
    if (kind & 2) {
        bench.receiveBuffer[2] = input.Byte();
    }
}

void CheckBuiltBlock(const ReaderContext& context) {
    FUZZ_CHECK(context.sendLength >= T1_PROLOGUE_SIZE + T1_LRC_SIZE && context.sendLength <= context.sendBufferSize,
               "block of " + std::to_string(context.sendLength) + " bytes");
    const DWORD inf = context.sendBuffer[2];
    FUZZ_CHECK(context.sendLength == T1_PROLOGUE_SIZE + inf + T1EpilogueSize(&context),
               "block length does not match its LEN byte");
    FUZZ_CHECK(inf <= T1_MAX_INF_SIZE, "INF longer than 254 bytes");
}

void RunExchange(Bench& bench, FuzzInput& input) {
    ReaderContext& context = bench.context;
    SetRequest(bench, input);
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    for (int turn = 0; turn < kMaxBlocksPerExchange && status == STATUS_MORE_PROCESSING_REQUIRED; ++turn) {
        context.sendLength = 0;
        context.t1.nad = 0;
        status = BuildT1Block(&context);
        if (status != STATUS_SUCCESS) {
            break;
        }
        CheckBuiltBlock(context);
        CardAnswers(bench, input);
        status = ReceiveT1Block(&context);
    }
    if (status == STATUS_MORE_PROCESSING_REQUIRED) {
        // Given up by the loop, as a cancelled request would be.
        T1ReleaseReplyBuffer(&context.t1);
    }
    FUZZ_CHECK(status != STATUS_PENDING, "exchange left pending");
    FUZZ_CHECK(bench.bytesReturned <= bench.output.size(),
               "returned " + std::to_string(bench.bytesReturned) + " bytes into " + std::to_string(bench.output.size()));
    FUZZ_CHECK(context.t1.replyBuffer == nullptr, "reply buffer outlives the exchange");
    if (status == STATUS_SUCCESS) {
        FUZZ_CHECK(bench.bytesReturned >= 8, "success without the response header");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const long heapBefore = platform_test::LiveAllocations();
    Bench bench;
    SetUpContext(bench, input);
    for (int exchange = 0; exchange < kMaxExchanges && (exchange == 0 || !input.Empty()); ++exchange) {
        RunExchange(bench, input);
    }
    FUZZ_CHECK(platform_test::LiveAllocations() == heapBefore, "heap blocks left behind by the T=1 engine");
    return 0;
}
