// The host's entry of the wide build: the arguments come as UTF-8 and go to the program's wide
// entry as WCHAR text.
#include "tchar_map.h"

#if defined(CARDPROBE_WIDE_CONSOLE)

#include <string>
#include <vector>

namespace {

// Decodes UTF-8 by way of the console reader, which takes the same bytes from a stream.
std::u16string Widened(const char* text) {
    std::u16string wide;
    FILE* stream = fmemopen(const_cast<char*>(text), strlen(text), "r");
    if (stream == nullptr) {
        return wide;
    }
    for (int c = WideGetc(stream); c != WIDE_EOF; c = WideGetc(stream)) {
        wide.push_back(static_cast<WCHAR>(c));
    }
    fclose(stream);
    return wide;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc; i++) {
        arguments.push_back(Widened(argv[i]));
    }
    std::vector<WCHAR*> wideArgv;
    for (std::u16string& argument : arguments) {
        wideArgv.push_back(&argument[0]);
    }
    wideArgv.push_back(nullptr);
    return wmain(argc, wideArgv.data());
}

#endif
