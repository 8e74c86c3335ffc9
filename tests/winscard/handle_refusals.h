// What every call on a card handle must refuse: a handle that was never given, one whose context
// was released, one whose card was taken out, and one whose reader was unplugged since it was
// connected. Each call's table names the result it gives in each of these.
#pragma once

#include <functional>

#include "pcsc_fixture.h"

struct HandleRefusals {
    PCSC_LONG unknownHandle;
    PCSC_LONG releasedContext;
    PCSC_LONG cardRemoved;
    PCSC_LONG readerUnplugged;
};

using HandleCall = std::function<PCSC_LONG(SCARDHANDLE card)>;

class HandleRefusalTest : public PcscTest {
protected:
    // Runs `call` in each situation, each on a freshly plugged reader with the simulated card.
    void ExpectRefusals(const char* what, const HandleCall& call, const HandleRefusals& expected);
    // Takes the card out and waits until the resource manager has seen it go.
    void RemoveCard(SimCcidReader& reader, SCARDCONTEXT context);
};
