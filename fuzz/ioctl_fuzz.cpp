// SCR_IOControl and the other stream entry points on opened instances of a simulated reader:
// any control code, input and output buffers and lengths (null buffers included), interleaved
// with the reader's answers bent by the input and cards moved. After the unplug every pipe,
// transfer, heap block, handle, thread and reader name is gone.
#include "platform_resources.h"
#include "fuzz_reader.h"

namespace {
const int kMaxCalls = 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzDriversInstall();
    FuzzInput input(data, size);
    const PlatformResources before = PlatformResources::Now();
    {
        FuzzReader reader(input);
        for (int call = 0; call < kMaxCalls && !input.Empty(); ++call) {
            if (input.Flag()) {
                reader.BendReader(input);
            }
            reader.StreamCall(input);
        }
    }
    CheckResourcesReturned(before, "after the unplug");
    return 0;
}
