// cardprobe's command script reader and replay on any script, against a card whose answers come
// from the input: any result, any response bytes, any length reported back (even beyond the
// buffer). Every command handed to the card fits the command buffer, and the line functions
// never store more than they were given room for.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "script_reader.h"

namespace {

struct CardAnswer {
    LONG result;
    std::vector<BYTE> response;
    DWORD reportedLength;
};

std::deque<CardAnswer> answers;
unsigned commandsSent = 0;

std::string ScriptPath() {
    return "/tmp/cardprobe-script-fuzz-" + std::to_string(getpid()) + ".txt";
}

void CheckLineFunctions(const std::string& line) {
    BYTE bytes[APDU_BUFFER_BYTES + 1];
    const size_t capacity = line.size() % (APDU_BUFFER_BYTES + 1);
    bytes[capacity] = 0xEE;
    const size_t stored = ParseHexLine(line.c_str(), bytes, capacity);
    FUZZ_CHECK(stored <= capacity, "ParseHexLine stored beyond its capacity");
    FUZZ_CHECK(bytes[capacity] == 0xEE, "ParseHexLine wrote past its capacity");
    FUZZ_CHECK(CountPatternChars(line.c_str()) <= line.size(), "more pattern characters than characters");
    const int match = MatchExpected(line.c_str(), bytes, stored);
    FUZZ_CHECK(match == 0 || match == -1, "MatchExpected answered " + std::to_string(match));
}

}  // namespace

// The card behind the replay, in place of the PC/SC library's.
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST* sendHeader, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST*, LPBYTE response, LPDWORD responseLength) {
    FUZZ_CHECK(sendHeader != nullptr && command != nullptr && response != nullptr && responseLength != nullptr,
               "SCardTransmit without its buffers");
    FUZZ_CHECK(commandLength >= 1 && commandLength <= APDU_BUFFER_BYTES, "command of " + std::to_string(commandLength));
    ++commandsSent;
    CardAnswer answer{SCARD_S_SUCCESS, {0x90, 0x00}, 0};
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    }
    if (answer.result != SCARD_S_SUCCESS) {
        return answer.result;
    }
    const size_t fits = answer.response.size() < *responseLength ? answer.response.size() : *responseLength;
    std::memcpy(response, answer.response.data(), fits);
    *responseLength = answer.reportedLength != 0 ? answer.reportedLength : static_cast<DWORD>(fits);
    return SCARD_S_SUCCESS;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The replay prints every command and response; none of it is wanted here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    answers.clear();
    commandsSent = 0;
    const unsigned answerCount = input.Below(8);
    for (unsigned i = 0; i < answerCount; ++i) {
        const uint8_t shape = input.Byte();
        CardAnswer answer{(shape & 1) ? static_cast<LONG>(SCARD_E_NOT_TRANSACTED) : SCARD_S_SUCCESS, {}, 0};
        answer.response = input.Bytes(input.Word() % 700);
        answer.reportedLength = (shape & 2) ? input.Dword() : 0;
        answers.push_back(answer);
    }
    const std::vector<uint8_t> scriptBytes = input.Rest();
    const std::string script(scriptBytes.begin(), scriptBytes.end());

    // The line functions on each line as the reader would get it (no embedded null).
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find('\n', start);
        std::string line = script.substr(start, end == std::string::npos ? std::string::npos : end - start);
        line = line.substr(0, std::strlen(line.c_str()));
        CheckLineFunctions(line);
        start = end == std::string::npos ? script.size() : end + 1;
    }

    const std::string path = ScriptPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write " + path);
    std::fwrite(script.data(), 1, script.size(), file);
    std::fclose(file);
    const SCARD_IO_REQUEST header = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    FUZZ_CHECK(ReplayScript(path.c_str(), 1, &header), "replay could not open its script");
    std::remove(path.c_str());
    FUZZ_CHECK(commandsSent <= script.size() / 2 + 1, "more commands than the script can hold");
    return 0;
}
