// A reader context set up for tests, whose reader operations record every call (with the request
// and card state they saw) and answer with a status the test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "reader_context.h"
#include "request.h"

enum class Operation {
    power,
    transmit,
    eject,
    swallow,
    cardTracking,
    setProtocol,
    confiscate,
    vendorRequest,
    fallbackCapabilities,
};
const int OPERATION_COUNT = 9;

struct OperationCall {
    Operation operation;
    IoRequest request;  // ioRequest as the operation saw it
    DWORD cardState;
    UCHAR ptsType;
    DWORD ptsDataRate;
    DWORD sendLength;
};

// What a request gave back to its caller.
struct Reply {
    NTSTATUS status;
    DWORD bytesReturned;
    std::vector<UCHAR> output;
    DWORD lastError;
};

const DWORD LAST_ERROR_SENTINEL = 0x5EA1;
// Output size that stands for "no output buffer at all".
const int NO_BUFFER = -1;

class RecordingReader {
public:
    RecordingReader();
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // Empties the operation's slot in the callback table.
    void Remove(Operation operation);
    void Answer(Operation operation, NTSTATUS status) { answers[static_cast<int>(operation)] = status; }
    // Runs instead of the plain answer, after the call has been recorded.
    void OnCall(Operation operation, std::function<NTSTATUS(ReaderContext*)> action) {
        actions[static_cast<int>(operation)] = std::move(action);
    }
    int CallsOf(Operation operation) const;

    // Sends one request with copies of the buffers: `outputSize` bytes of output (pre-filled with
    // 0xEE), or no output buffer at all for NO_BUFFER; an empty input is sent as no input buffer.
    Reply Request(DWORD ioControlCode, const std::vector<UCHAR>& input = {}, int outputSize = NO_BUFFER);
    void StoreAtr(const std::vector<UCHAR>& atr);

    ReaderContext context;
    NTSTATUS setUpStatus;
    std::vector<OperationCall> calls;
    NTSTATUS answers[OPERATION_COUNT];
    std::function<NTSTATUS(ReaderContext*)> actions[OPERATION_COUNT];

private:
    static NTSTATUS Record(Operation operation, ReaderContext* context);
    template <Operation operation>
    static NTSTATUS Recorded(ReaderContext* context) {
        return Record(operation, context);
    }
};

// A 32-bit value as request buffers carry it (little-endian).
std::vector<UCHAR> Dword(DWORD value);
DWORD DwordAt(const std::vector<UCHAR>& bytes, size_t offset = 0);
// An SCARD_IO_REQUEST header for `protocol` followed by `apdu`.
std::vector<UCHAR> TransmitInput(DWORD protocol, std::initializer_list<UCHAR> apdu);
