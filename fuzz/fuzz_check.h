// What every fuzz target checks besides "no crash": a broken expectation stops the run with a
// message, and libFuzzer keeps the input that did it.
#pragma once

#include <string>

// Reports the broken expectation and aborts.
[[noreturn]] void FuzzFailure(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                         \
    do {                                                    \
        if (!(condition)) FuzzFailure(__FILE__, __LINE__, what); \
    } while (0)
