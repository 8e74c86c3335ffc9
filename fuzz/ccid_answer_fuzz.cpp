// The CCID transport reading arbitrary bulk-in answers: power, SetParameters, transmits at every
// exchange level (TPDU, short and extended APDU, with chaining both ways) and the vendor escape,
// each request well formed, while the input bends the reader's answers: any message type, slot,
// sequence, status, error, chaining, announced length, time extensions, trailing bytes, dropped
// answers, raw bytes, short, failed, stalled and refused transfers.
#include "fuzz_reader.h"

namespace {
const int kMaxCalls = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunReaderSession(data, size, kMaxCalls, [](FuzzReader& reader, FuzzInput& input) {
        const unsigned bends = input.Below(3);
        for (unsigned i = 0; i < bends; ++i) {
            reader.BendReader(input);
        }
        reader.WellFormedCall(input);
    });
    return 0;
}
