// What tests may see of the resource manager beyond the PC/SC calls.
#pragma once

namespace platform_test {

// PC/SC calls of applications that wait for a change right now (status changes, transactions).
long WaitingPcscCalls();
// The reader records kept: listed, or forgotten and waiting to be released.
long KeptReaderRecords();

}  // namespace platform_test
