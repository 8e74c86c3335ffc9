/*
 * Prints where and why an expectation broke, then aborts the process.
 */
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>

void FuzzFailure(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what.c_str());
    std::abort();
}
