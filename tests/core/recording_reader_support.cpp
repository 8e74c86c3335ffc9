/*
 * Implements the recorder that stands in for a reader in the request tests, with helpers that
 * build and read little-endian request bytes. The constructor fills the callback table, points the
 * context's slot back at the recorder and sets the context up. A request then goes through
 * ReaderRequest to a callback, where Record notes the call before it answers. Since the context
 * holds the recorder's own address, the recorder must stay where it was built.
 */
#include "recording_reader.h"

#include <windows.h>

#include <cstring>
#include <memory>

namespace {

const DWORD TEST_BUFFER_SIZE = 288;
const UCHAR OUTPUT_FILL = 0xEE;

// The test owns the CcidSlot pointer, which the request layer never touches: it leads back from
// the context to its recorder.
RecordingReader* ReaderOf(ReaderContext* context) {
    // Undoes the cast made in the constructor; the pointer is never used as a CcidSlot, and only a
    // context owned by a recorder may come here.
    return reinterpret_cast<RecordingReader*>(context->slot);
}

}  // namespace

// The zeroed answers mean STATUS_SUCCESS for an operation until a test chooses otherwise.
RecordingReader::RecordingReader() : context{}, setUpStatus(STATUS_UNSUCCESSFUL), answers{} {
    context.version = READER_CONTEXT_VERSION;
    context.sendBufferSize = TEST_BUFFER_SIZE;
    context.receiveBufferSize = TEST_BUFFER_SIZE;
    context.slot = reinterpret_cast<CcidSlot*>(this);
    ReaderCallbacks& callbacks = context.callbacks;
    // A callback receives only the context, so each slot gets its own instantiation that carries
    // the operation as a template argument.
    callbacks.power = &Recorded<Operation::power>;
    callbacks.transmit = &Recorded<Operation::transmit>;
    callbacks.eject = &Recorded<Operation::eject>;
    callbacks.swallow = &Recorded<Operation::swallow>;
    callbacks.cardTracking = &Recorded<Operation::cardTracking>;
    callbacks.setProtocol = &Recorded<Operation::setProtocol>;
    callbacks.confiscate = &Recorded<Operation::confiscate>;
    callbacks.vendorRequest = &Recorded<Operation::vendorRequest>;
    callbacks.fallbackCapabilities = &Recorded<Operation::fallbackCapabilities>;
    // Pending is the answer that lets a card wait begin; the default of success would end it at
    // once.
    Answer(Operation::cardTracking, STATUS_PENDING);
    // A constructor cannot report a failed assertion to the test, so the status is kept for the
    // fixture to check.
    setUpStatus = ReaderContextSetUp(&context);
}

RecordingReader::~RecordingReader() {
    ReaderContextTearDown(&context);
}

void RecordingReader::Remove(Operation operation) {
    ReaderCallbacks& callbacks = context.callbacks;
    // Indexed by the enum value, so the order here must match that of Operation.
    ReaderOperation* slots[OPERATION_COUNT] = {
        &callbacks.power,      &callbacks.transmit,      &callbacks.eject,
        &callbacks.swallow,    &callbacks.cardTracking,  &callbacks.setProtocol,
        &callbacks.confiscate, &callbacks.vendorRequest, &callbacks.fallbackCapabilities,
    };
    *slots[static_cast<int>(operation)] = nullptr;
}

int RecordingReader::CallsOf(Operation operation) const {
    int count = 0;
    for (const OperationCall& call : calls) {
        count += call.operation == operation ? 1 : 0;
    }
    return count;
}

NTSTATUS RecordingReader::Record(Operation operation, ReaderContext* context) {
    RecordingReader* reader = ReaderOf(context);
    const CardCapabilities& caps = context->cardCaps;
    // Copies the request record, but its pointers lead to buffers that last only as long as the
    // request. Afterwards tests may compare them with null, not follow them.
    reader->calls.push_back({operation, context->ioRequest, context->readerCaps.cardState, caps.ptsType,
                             caps.ptsDataRate, context->sendLength});
    const int index = static_cast<int>(operation);
    if (reader->actions[index]) {
        return reader->actions[index](context);
    }
    return reader->answers[index];
}

Reply RecordingReader::Request(DWORD ioControlCode, const std::vector<UCHAR>& input, int outputSize) {
    // Exact-size copies, so that a read or write past either end is caught by the sanitizers.
    std::vector<UCHAR> in(input);
    // The odd start value of bytesReturned shows whether the request wrote to it.
    Reply reply = {STATUS_UNSUCCESSFUL, 0xDEADBEEF, {}, 0};
    if (outputSize != NO_BUFFER) {
        reply.output.assign(static_cast<size_t>(outputSize), OUTPUT_FILL);
    }
    PUCHAR inputBuffer = in.empty() ? nullptr : in.data();
    PUCHAR outputBuffer = outputSize == NO_BUFFER ? nullptr : reply.output.data();
    // A zero-length output still comes as a buffer, one that holds nothing.
    std::unique_ptr<UCHAR[]> emptyOutput(new UCHAR[0]);
    // data() of an empty vector may be null, which would turn a buffer of length zero into no
    // buffer.
    if (outputSize == 0) {
        outputBuffer = emptyOutput.get();
    }
    // Set right before the call and read right after it, so nothing in between can change the
    // value.
    SetLastError(LAST_ERROR_SENTINEL);
    reply.status =
        ReaderRequest(&context, ioControlCode, inputBuffer, static_cast<DWORD>(in.size()), outputBuffer,
                      outputSize == NO_BUFFER ? 0 : static_cast<DWORD>(outputSize), &reply.bytesReturned);
    reply.lastError = GetLastError();
    return reply;
}

void RecordingReader::StoreAtr(const std::vector<UCHAR>& atr) {
    // The ATR must fit into the array in the card capabilities. Bytes of a longer earlier one stay
    // behind the new length.
    std::memcpy(context.cardCaps.atr, atr.data(), atr.size());
    context.cardCaps.atrLength = static_cast<UCHAR>(atr.size());
}

std::vector<UCHAR> Dword(DWORD value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
            static_cast<UCHAR>(value >> 24)};
}

DWORD DwordAt(const std::vector<UCHAR>& bytes, size_t offset) {
    DWORD value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // at() throws when fewer than four bytes follow the offset, so a short output fails the
        // test instead of being read past its end.
        value |= static_cast<DWORD>(bytes.at(offset + i)) << (8 * i);
    }
    return value;
}

std::vector<UCHAR> TransmitInput(DWORD protocol, std::initializer_list<UCHAR> apdu) {
    std::vector<UCHAR> input = Dword(protocol);
    // The header is the protocol followed by its own length, 8. For T=1 that gives 02 00 00 00 08
    // 00 00 00, and the APDU starts at offset 8.
    const std::vector<UCHAR> headerLength = Dword(sizeof(SCARD_IO_REQUEST));
    input.insert(input.end(), headerLength.begin(), headerLength.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}
