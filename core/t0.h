// The reader-independent steps around a T=0 exchange at TPDU level: the command TPDU from the
// request's command APDU, and the request's output from the card's answer. The reader runs the
// character protocol (procedure bytes, status words) itself.
#pragma once

#include "reader_context.h"

// Appends the command TPDU (CLA INS P1 P2 P3 [data]) at sendBuffer[sendLength].
NTSTATUS BuildT0Command(ReaderContext* context);
// Writes the request header and the card's answer (receiveBuffer, receiveLength) to the output.
NTSTATUS CopyT0Response(ReaderContext* context);
