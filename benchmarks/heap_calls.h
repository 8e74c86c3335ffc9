// A count of the process's C++ heap calls (operator new), for the benchmarks.
#pragma once

long HeapCalls();
