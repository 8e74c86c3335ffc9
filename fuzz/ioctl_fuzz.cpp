// SCR_IOControl and the other stream entry points on opened instances of a simulated reader:
// any control code, input and output buffers and lengths (null buffers included), interleaved
// with the reader's answers bent by the input and cards moved. After the unplug every pipe,
// transfer, heap block, handle, thread and reader name is gone.
#include "fuzz_reader.h"

namespace {
const int kMaxCalls = 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunReaderSession(data, size, kMaxCalls, [](FuzzReader& reader, FuzzInput& input) {
        if (input.Flag()) {
            reader.BendReader(input);
        }
        reader.StreamCall(input);
    });
    return 0;
}
